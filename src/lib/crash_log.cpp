#include "lib/crash_log.hpp"

#include <fstream>

#include "common/print.hpp"

namespace tarrow {

void write_crash_report(const shell::BuildError& error,
                        const std::optional<std::filesystem::path>& executable_path) {
  err_line("error while running the desktop shell: {}", error.message);
  if (!executable_path) return;
  const auto dir = executable_path->parent_path();
  if (dir.empty()) return;
  std::ofstream file(dir / kCrashLogName, std::ios::binary | std::ios::trunc);
  if (!file) return;
  file << error.message << '\n' << error.debug;
}

}  // namespace tarrow
