/*
 * Converts a stored hotkey setting into shell shortcut keys by mapping each modifier name to a
 * flag and the code to a key, then makes those keys the one registered system shortcut, bound to
 * the global hotkey handler. get_hotkey reads the live setting under its lock. set_hotkey converts
 * first, then writes the file, updates the shared setting and re-registers, so a setting that
 * cannot be converted never reaches disk, memory or the system.
 */
#include "hotkey/shortcut.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "hotkey/hotkey_handler.hpp"
#include "platform/files.hpp"

namespace tarrow::hotkey {
namespace {

struct ModifierName {
  std::string_view name;
  shell::Modifier flag;
};

// The left and right variants give the plain name's flag: the shortcut does
// not tell the two sides apart.
constexpr std::array<ModifierName, 12> kModifierNames{{
    {"Alt", shell::kAlt},
    {"AltLeft", shell::kAlt},
    {"AltRight", shell::kAlt},
    {"Control", shell::kControl},
    {"ControlLeft", shell::kControl},
    {"ControlRight", shell::kControl},
    {"Shift", shell::kShift},
    {"ShiftLeft", shell::kShift},
    {"ShiftRight", shell::kShift},
    {"Meta", shell::kMeta},
    {"MetaLeft", shell::kMeta},
    {"MetaRight", shell::kMeta},
}};

// Linear search over the twelve entries with an exact, case-sensitive comparison, so "alt" or
// "ALT" gives nullopt.
std::optional<shell::Modifier> modifier_from_name(std::string_view name) {
  for (const auto& entry : kModifierNames) {
    if (entry.name == name) return entry.flag;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ShortcutKeys, std::string> parse_shortcut(const HotkeyConfig& config) {
  ShortcutKeys keys;
  // Modifiers are looked at first: the first unknown name ends the conversion
  // before the key is considered.
  for (const auto& name : config.modifiers) {
    const auto flag = modifier_from_name(name);
    if (!flag) return std::unexpected(fmt::format("Unsupported modifier: {}", name));
    // OR-ing collapses repeats and side variants: ["ControlLeft", "ControlRight", "Shift"] gives
    // kControl | kShift, the same keys as ["Control", "Shift"].
    keys.modifiers |= *flag;
  }
  const auto key = shell::key_from_name(config.code);
  if (!key) return std::unexpected(fmt::format("Unsupported key code: {}", config.code));
  keys.key = *key;
  return keys;
}

ShortcutKeys fallback_shortcut() {
  return ShortcutKeys{static_cast<std::uint8_t>(shell::kControl | shell::kShift),
                      *shell::key_from_name("KeyE")};
}

std::expected<void, std::string> register_shortcut(const shell::AppHandle& app, const ShortcutKeys& keys) {
  auto& facility = app.global_shortcut();
  // Unregistering everything first is what leaves `keys` as the only shortcut; if it fails, the
  // new keys are not registered. If registration then fails, no shortcut of this facility stays
  // registered.
  if (auto r = facility.unregister_all(); !r) {
    return std::unexpected(fmt::format("Failed to unregister shortcuts: {}", r.error()));
  }
  if (auto r = facility.register_shortcut(keys, &handle_global_hotkey); !r) {
    return std::unexpected(fmt::format("Failed to register shortcut: {}", r.error()));
  }
  return {};
}

HotkeyConfig get_hotkey(HotkeyConfigState& state) {
  auto lock = state.lock();
  // A poisoned lock gives the default setting instead of an error, so the get_hotkey command
  // always has a setting to answer with.
  if (lock.poisoned()) return default_hotkey_config();
  return *lock;
}

std::expected<void, std::string> set_hotkey(const shell::AppHandle& app, const HotkeyConfig& config,
                                            HotkeyConfigState& state) {
  // File first, then memory, then the system: the first failure ends the
  // change and leaves the later places as they were.
  auto keys = parse_shortcut(config);
  // Conversion runs before any write, so a modifier such as "Hyper" fails with "Unsupported
  // modifier: Hyper" and leaves file, memory and registration untouched.
  if (!keys) return std::unexpected(std::move(keys.error()));

  auto path = hotkey_config_path(app);
  if (!path) return std::unexpected(std::move(path.error()));

  // A path with no parent component skips folder creation and is written as given.
  if (path->has_parent_path()) {
    if (auto made = platform::create_private_folder(path->parent_path()); !made)
      return std::unexpected(fmt::format("Failed to create config dir: {}", made.error()));
  }

  auto bytes = hotkey_config_to_pretty_json(config);
  if (!bytes) return std::unexpected(fmt::format("Failed to serialize hotkey config: {}", bytes.error()));

  if (auto written = platform::write_file_atomically(*path, *bytes); !written) {
    return std::unexpected(fmt::format("Failed to write hotkey config: {}", written.error()));
  }

  {
    auto lock = state.lock();
    // A poisoned lock fails the change after the file already holds the new setting, while memory
    // and the registered shortcut keep the old one.
    if (lock.poisoned()) return std::unexpected(std::string("Failed to update hotkey config state"));
    *lock = config;
  }

  // A registration failure is returned after both the file and memory already hold the new
  // setting.
  return register_shortcut(app, *keys);
}

}  // namespace tarrow::hotkey
