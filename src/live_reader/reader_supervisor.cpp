#include "live_reader/reader_supervisor.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "app_log/app_log.hpp"
#include "common/fatal.hpp"
#include "common/print.hpp"
#include "platform/thread.hpp"

namespace tarrow::live_reader {
namespace {

constexpr std::string_view kNotFound = "Could not find bundled Quillon.exe.";

// Resolves the bundled reader; logs why when it is not there.
std::optional<std::filesystem::path> find_reader(const shell::AppHandle& app) {
  auto resolved = app.path().resolve_resource(std::filesystem::path(kReaderExecutable));
  if (!resolved) {
    write_app_log(app, fmt::format("Failed to resolve bundled resource path: {}", resolved.error()));
  } else {
    // Anything that stops us reading the path's information counts as absent.
    std::error_code ec;
    if (std::filesystem::exists(*resolved, ec) && !ec) return std::move(*resolved);
  }
  write_app_log(app, kNotFound);
  return std::nullopt;
}

// Puts a new child into the slot, releasing the one found there (its process
// runs on). With a poisoned slot nothing is stored and the child is released.
// Gives whether it was stored.
bool store_child(ReaderProcess::Lock& lock, platform::ChildProcess child) {
  if (lock.poisoned()) {
    child.release();
    return false;
  }
  if (lock->has_value()) (*lock)->release();
  *lock = std::move(child);
  return true;
}

}  // namespace

std::expected<platform::ChildProcess, std::string> spawn_reader_process(const std::filesystem::path& path) {
  // The reader's only argument: this process's id, in decimal.
  auto child = platform::ChildProcess::spawn(path, {fmt::format("{}", platform::current_pid())});
  if (!child) return std::unexpected(fmt::format("Failed to launch reader server: {}", child.error()));
  return child;
}

std::expected<void, std::string> start_reader_server(const shell::AppHandle& app, WatchdogTiming timing) {
  auto path = find_reader(app);
  if (!path) return std::unexpected(std::string(kNotFound));

  auto child = spawn_reader_process(*path);
  if (!child) return std::unexpected(std::move(child.error()));

  {
    auto lock = app.state<ReaderProcess>().lock();
    const long pid = child->pid();
    // The launch line is printed while the lock is held, so it always comes
    // before any restart line of the watchdog.
    if (store_child(lock, std::move(*child))) out_line("Reader server launched (pid={})", pid);
  }

  auto started = platform::spawn_detached(
      [app, reader_path = *path, timing] { reader_watchdog_loop(app, reader_path, timing); });
  if (!started) {
    throw FatalError(fmt::format("failed to spawn the reader watchdog thread: {}", started.error()));
  }
  return {};
}

void reader_watchdog_loop(shell::AppHandle app, std::filesystem::path reader_path, WatchdogTiming timing) {
  auto& slot = app.state<ReaderProcess>();
  MonotonicInstant restarted_at = timing.now();
  for (;;) {
    timing.sleep(timing.cycle);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(timing.now() - restarted_at);

    bool restart = false;
    {
      auto lock = slot.lock();
      // A poisoned slot is never watched again.
      if (lock.poisoned()) continue;
      if (!lock->has_value()) {
        restart = true;
      } else if (elapsed >= timing.recycle_after) {
        // The kill cannot be caught or refused by the reader (SIGKILL on
        // Linux), so the wait after it ends as soon as the system has removed
        // the process and needs no bound; the kill fails only for a reader
        // that has already ended, and the wait then returns at once. Both
        // failures are ignored: the child is replaced either way.
        (void)(*lock)->kill();
        (void)(*lock)->wait();
        (*lock)->release();
        lock->reset();
        restart = true;
      } else {
        // A failed exit query counts as an exit.
        auto exited = (*lock)->try_wait();
        if (!exited || *exited) {
          (*lock)->release();
          lock->reset();
          restart = true;
        }
      }
    }
    if (!restart) continue;

    out_line("Reader server recycled/restarting...");
    auto child = spawn_reader_process(reader_path);
    if (!child) {
      // The restart clock stays as it was: the next cycle tries again.
      write_app_log(app, fmt::format("Failed to restart reader: {}", child.error()));
      continue;
    }
    {
      auto lock = slot.lock();
      store_child(lock, std::move(*child));
    }
    restarted_at = timing.now();
  }
}

}  // namespace tarrow::live_reader
