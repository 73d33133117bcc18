#include "lib/crash_log.hpp"

#include <string>

#include "common/print.hpp"
#include "platform/files.hpp"

namespace tarrow {

void write_crash_report(const shell::BuildError& error,
                        const std::optional<std::filesystem::path>& executable_path) {
  err_line("error while running the desktop shell: {}", error.message);
  if (!executable_path) return;
  const auto dir = executable_path->parent_path();
  if (dir.empty()) return;
  // Created or replaced in place; anything but a regular file there is left
  // alone, and only the line above is written.
  (void)platform::overwrite_regular_file(dir / kCrashLogName, error.message + '\n' + error.debug);
}

}  // namespace tarrow
