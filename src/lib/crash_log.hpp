// The crash report written when the shell cannot be built.
#pragma once

#include <filesystem>
#include <optional>

#include "shell/shell.hpp"

namespace tarrow {

inline constexpr std::string_view kCrashLogName = "tarrow-crash.log";

// Prints the build failure on standard error and writes tarrow-crash.log
// beside the executable: message, LF, detailed form (no final LF). A missing
// executable path or a failed write leaves no file and says nothing more.
void write_crash_report(const shell::BuildError& error,
                        const std::optional<std::filesystem::path>& executable_path);

}  // namespace tarrow
