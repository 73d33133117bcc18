/*
 * Loads, converts and writes the hotkey setting, which is a list of modifier names plus one key
 * code. Text goes through the strict reader with a two-field table. JSON values that are already
 * parsed go through hand-written checks that give the same failure texts, in the same order, for
 * both the object and the array form. The file text is written by hand with the string writer.
 * Loading finds the file under the app data directory and falls back to the default on any
 * failure; only a failure to find the path is printed.
 */
#include "hotkey/hotkey_config.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "common/json_write.hpp"
#include "common/print.hpp"
#include "common/strict_json.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"

namespace tarrow::hotkey {
namespace {

using strict_json::Field;
using strict_json::Missing;

// Table order is also the order of the missing-field checks: "modifiers" is
// reported before "code".
constexpr std::array<Field<HotkeyConfig>, 2> kFields{{
    {"modifiers", &HotkeyConfig::modifiers, Missing::Refuse},
    {"code", &HotkeyConfig::code, Missing::Refuse},
}};
constexpr strict_json::Schema<HotkeyConfig> kSchema{"HotkeyConfig", kFields};

// The file writer starts with this much room; the default needs 69 bytes.
constexpr std::size_t kInitialCapacity = 128;

// Gives the strict reader's messages: a non-array fails as "expected a sequence", and the first
// non-string element stops the read with "expected a string".
std::expected<std::vector<std::string>, std::string> modifiers_from_value(
    const nlohmann::ordered_json& value) {
  if (!value.is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence", strict_json::describe(value)));
  }
  std::vector<std::string> names;
  names.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a string", strict_json::describe(element)));
    }
    names.push_back(element.get<std::string>());
  }
  return names;
}

std::expected<std::string, std::string> code_from_value(const nlohmann::ordered_json& value) {
  if (!value.is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string", strict_json::describe(value)));
  }
  return value.get<std::string>();
}

}  // namespace

// Returned whenever loading fails, so the file can be missing or broken and the hotkey is still
// Control+Shift+E.
HotkeyConfig default_hotkey_config() { return HotkeyConfig{{"Control", "Shift"}, "KeyE"}; }

// The object has "modifiers" before "code", following the table order.
nlohmann::ordered_json hotkey_config_value(const HotkeyConfig& config) {
  return strict_json::to_value(config, kSchema);
}

// Never fails. Each modifier goes on its own line at four-space indent, and an empty list is
// written as "[]". For the default config the output is the object with "Control" and "Shift" on
// separate lines, then "code": "KeyE".
std::expected<std::string, std::string> hotkey_config_to_pretty_json(const HotkeyConfig& config) {
  std::string out;
  out.reserve(kInitialCapacity);
  out += "{\n  \"modifiers\": ";
  if (config.modifiers.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool first = true;
    for (const auto& name : config.modifiers) {
      if (!first) out += ',';
      first = false;
      out += "\n    ";
      json_write::string(out, name);
    }
    out += "\n  ]";
  }
  out += ",\n  \"code\": ";
  json_write::string(out, config.code);
  out += "\n}";
  return out;
}

// Takes the object form or the two-element array form, under the strict reader's rules: duplicate
// keys, a trailing character or a non-string modifier refuse the text.
std::expected<HotkeyConfig, std::string> hotkey_config_from_json(std::string_view text) {
  return strict_json::read(text, kSchema);
}

std::expected<HotkeyConfig, std::string> hotkey_config_from_value_object(
    const nlohmann::ordered_json& object) {
  // Members are visited in ascending name order and unknown ones skipped, so
  // of the two that count "code" is read before "modifiers".
  HotkeyConfig config;
  bool have_code = false;
  bool have_modifiers = false;
  if (const auto it = object.find("code"); it != object.end()) {
    auto code = code_from_value(*it);
    if (!code) return std::unexpected(std::move(code.error()));
    config.code = std::move(*code);
    have_code = true;
  }
  if (const auto it = object.find("modifiers"); it != object.end()) {
    auto modifiers = modifiers_from_value(*it);
    if (!modifiers) return std::unexpected(std::move(modifiers.error()));
    config.modifiers = std::move(*modifiers);
    have_modifiers = true;
  }
  // The missing-field checks come only after both reads. So {"code": 5} reports the type of
  // "code", not the missing "modifiers".
  if (!have_modifiers) return std::unexpected(std::string("missing field `modifiers`"));
  if (!have_code) return std::unexpected(std::string("missing field `code`"));
  return config;
}

// Checks go in position order, as the strict reader's do. [5] fails on the type of element 0
// before its length is checked. [["Shift"],"KeyE",1] fails with "invalid length 3, expected fewer
// elements in array".
std::expected<HotkeyConfig, std::string> hotkey_config_from_value_array(const nlohmann::ordered_json& array) {
  if (array.empty()) {
    return std::unexpected(std::string("invalid length 0, expected struct HotkeyConfig with 2 elements"));
  }
  HotkeyConfig config;
  auto modifiers = modifiers_from_value(array[0]);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  config.modifiers = std::move(*modifiers);
  if (array.size() == 1) {
    return std::unexpected(std::string("invalid length 1, expected struct HotkeyConfig with 2 elements"));
  }
  auto code = code_from_value(array[1]);
  if (!code) return std::unexpected(std::move(code.error()));
  config.code = std::move(*code);
  if (array.size() > 2) {
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  }
  return config;
}

// Any other kind of value, for example integer `5`, is refused as "expected struct HotkeyConfig",
// in the same wording the strict reader uses.
std::expected<HotkeyConfig, std::string> hotkey_config_from_value(const nlohmann::ordered_json& value) {
  if (value.is_object()) return hotkey_config_from_value_object(value);
  if (value.is_array()) return hotkey_config_from_value_array(value);
  return std::unexpected(
      fmt::format("invalid type: {}, expected struct HotkeyConfig", strict_json::describe(value)));
}

std::expected<std::filesystem::path, std::string> hotkey_config_path(const shell::AppHandle& app) {
  auto dir = app.path().app_data_dir();
  // The error from the app data lookup is kept inside the message so the caller can report it.
  if (!dir) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  return *dir / kHotkeyFileName;
}

HotkeyConfig load_hotkey_config(const shell::AppHandle& app) {
  const auto path = hotkey_config_path(app);
  if (!path) {
    // This is the only failure that is printed, because without a path the setting can never be
    // saved either.
    err_line("hotkey_config_path error: {}", path.error());
    return default_hotkey_config();
  }
  // A missing, unreadable, non-UTF-8 or malformed file gives the default
  // without a word; it stays on disk until the next accepted change. What is
  // no regular file (a FIFO, a device) counts as unreadable and is never
  // waited for.
  const auto text = platform::read_regular_file(*path);
  // The UTF-8 check comes first, so bytes that are not UTF-8 never reach the parser and give the
  // default like any other unreadable file.
  if (!text || !is_valid_utf8(*text)) return default_hotkey_config();
  auto config = hotkey_config_from_json(*text);
  if (!config) return default_hotkey_config();
  return std::move(*config);
}

}  // namespace tarrow::hotkey
