#include "app_log/app_log.hpp"

#include <string>

#include "common/clock.hpp"
#include "platform/files.hpp"

namespace tarrow {

void write_app_log(const shell::AppHandle& app, std::string_view message) {
  write_app_log_at(app, message, std::chrono::system_clock::now());
}

void write_app_log_at(const shell::AppHandle& app, std::string_view message,
                      std::chrono::system_clock::time_point now) {
  const auto data_dir = app.path().app_data_dir();
  if (!data_dir) return;
  const auto logs = *data_dir / "logs";
  // The log is the user's own: its folders and the file are made for the
  // user alone.
  if (!platform::create_private_folder(logs)) return;

  // The whole line is formed first and written with one append, so lines from
  // the main thread and the watchdog thread never interleave.
  std::string line = "[";
  line += std::to_string(unix_seconds(now));
  line += "] ";
  line += message;
  line += '\n';

  // Anything but a regular file at the path (a FIFO, a socket, a device, a
  // folder) cannot be opened, and the line is dropped.
  (void)platform::append_to_regular_file(logs / "tarrow.log", line);
}

}  // namespace tarrow
