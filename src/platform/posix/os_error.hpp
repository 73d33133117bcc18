// The system's text for an error number, as "<reason> (os error <n>)".
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tarrow::platform::posix {

inline std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

inline std::string last_os_error() { return os_error(errno); }

}  // namespace tarrow::platform::posix
