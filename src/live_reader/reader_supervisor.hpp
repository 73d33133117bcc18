// Starts the companion reader executable, keeps it running and recycles it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "platform/child_process.hpp"
#include "shell/shell.hpp"

namespace tarrow::live_reader {

inline constexpr std::string_view kReaderExecutable = "Quillon.exe";

// The reader that the system started last, if any.
struct ReaderProcess : Guarded<std::optional<platform::ChildProcess>> {};

// When the watchdog runs and how it reads the time. `now` is its monotonic
// clock and `sleep` its pause between cycles; a test replaces both to hold
// the watchdog between cycles and step it one cycle at a time.
struct WatchdogTiming {
  std::chrono::milliseconds cycle{5000};
  std::chrono::seconds recycle_after{10};
  std::function<MonotonicInstant()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Resolves Quillon.exe in the resource directory, starts it, stores it in the
// ReaderProcess state and starts the watchdog thread. The failure text is the
// one the setup step prints and logs.
std::expected<void, std::string> start_reader_server(const shell::AppHandle& app, WatchdogTiming timing = {});

// Starts the reader with this process's id as its only argument.
std::expected<platform::ChildProcess, std::string> spawn_reader_process(const std::filesystem::path& path);

// The watchdog thread's body; never returns.
[[noreturn]] void reader_watchdog_loop(shell::AppHandle app, std::filesystem::path reader_path,
                                       WatchdogTiming timing = {});

}  // namespace tarrow::live_reader
