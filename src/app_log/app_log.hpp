// The application log: one line "[{seconds}] {message}\n" appended per call to
// logs/tarrow.log in the application data directory. Never fails, prints
// nothing; every failure drops the line silently.
#pragma once

#include <chrono>
#include <string_view>

#include "shell/shell.hpp"

namespace tarrow {

void write_app_log(const shell::AppHandle& app, std::string_view message);
// The same with a given wall-clock instant (tests).
void write_app_log_at(const shell::AppHandle& app, std::string_view message,
                      std::chrono::system_clock::time_point now);

}  // namespace tarrow
