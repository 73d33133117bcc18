// Turning a setting into a system shortcut, registering it, and the two hotkey
// commands.
#pragma once

#include <expected>
#include <string>

#include "hotkey/hotkey_config.hpp"
#include "shell/shell.hpp"
#include "shell/shortcut.hpp"

namespace tarrow::hotkey {

using shell::ShortcutKeys;

std::expected<ShortcutKeys, std::string> parse_shortcut(const HotkeyConfig& config);
// The fallback when a stored setting cannot be converted: Control+Shift+E.
ShortcutKeys fallback_shortcut();
// Makes `keys` the only registered shortcut, bound to handle_global_hotkey.
std::expected<void, std::string> register_shortcut(const shell::AppHandle& app, const ShortcutKeys& keys);

HotkeyConfig get_hotkey(HotkeyConfigState& state);
std::expected<void, std::string> set_hotkey(const shell::AppHandle& app, const HotkeyConfig& config,
                                            HotkeyConfigState& state);

}  // namespace tarrow::hotkey
