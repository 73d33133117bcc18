// The hotkey setting and its file hotkey.json.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "shell/shell.hpp"

namespace tarrow::hotkey {

struct HotkeyConfig {
  std::vector<std::string> modifiers;
  std::string code;
  bool operator==(const HotkeyConfig&) const = default;
};

// hotkey_config: the live setting.
struct HotkeyConfigState : Guarded<HotkeyConfig> {
  using Guarded<HotkeyConfig>::Guarded;
};

inline constexpr std::string_view kHotkeyFileName = "hotkey.json";

HotkeyConfig default_hotkey_config();
// {"modifiers":[...],"code":"..."}, as a command answers with it.
nlohmann::ordered_json hotkey_config_value(const HotkeyConfig& config);
// The indented file form (two-space indent, no final newline).
std::expected<std::string, std::string> hotkey_config_to_pretty_json(const HotkeyConfig& config);
// The file reader (strict: object or two-element array form).
std::expected<HotkeyConfig, std::string> hotkey_config_from_json(std::string_view text);
// The command-argument readers, over an already parsed value.
std::expected<HotkeyConfig, std::string> hotkey_config_from_value_object(
    const nlohmann::ordered_json& object);
std::expected<HotkeyConfig, std::string> hotkey_config_from_value_array(const nlohmann::ordered_json& array);
// Object to the object reader, array to the array reader, anything else
// "invalid type: {}, expected struct HotkeyConfig".
std::expected<HotkeyConfig, std::string> hotkey_config_from_value(const nlohmann::ordered_json& value);

std::expected<std::filesystem::path, std::string> hotkey_config_path(const shell::AppHandle& app);
HotkeyConfig load_hotkey_config(const shell::AppHandle& app);

}  // namespace tarrow::hotkey
