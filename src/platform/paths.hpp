// Where things live: the application data directory, the executable.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarrow::platform {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when unset
// (on Windows: the roaming application-data folder). Nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace tarrow::platform
