#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/posix/os_error.hpp"

namespace tarrow::platform {
namespace {

// An environment variable that is set to a non-empty value.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  // A relative XDG_DATA_HOME is to be ignored, as the base-directory rules say.
  if (const char* xdg = env_value("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  const char* home = env_value("HOME");
  if (home == nullptr) return std::unexpected("no home directory: HOME is not set");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(posix::os_error(ec.value()));
  return path;
}

}  // namespace tarrow::platform
