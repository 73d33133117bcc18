// A system-wide shortcut: modifier flags and one of 72 keys, named as the web's
// keyboard-event codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarrow::shell {

// Each modifier is its own bit, so a set of them is the flags or-ed together into
// ShortcutKeys::modifiers; kAlt | kShift is 5.
enum Modifier : std::uint8_t {
  kAlt = 1 << 0,
  kControl = 1 << 1,
  kShift = 1 << 2,
  kMeta = 1 << 3,
};

// The keys, in the order of kKeyNames.
enum class Key : std::uint8_t {};
// A Key's value is its index in this array, so moving or inserting a name changes which name every
// stored Key stands for; "KeyA" is 0, "Digit0" is 26, "F1" is 36.
inline constexpr std::string_view kKeyNames[] = {
    "KeyA",      "KeyB",      "KeyC",      "KeyD",      "KeyE",        "KeyF",         "KeyG",
    "KeyH",      "KeyI",      "KeyJ",      "KeyK",      "KeyL",        "KeyM",         "KeyN",
    "KeyO",      "KeyP",      "KeyQ",      "KeyR",      "KeyS",        "KeyT",         "KeyU",
    "KeyV",      "KeyW",      "KeyX",      "KeyY",      "KeyZ",        "Digit0",       "Digit1",
    "Digit2",    "Digit3",    "Digit4",    "Digit5",    "Digit6",      "Digit7",       "Digit8",
    "Digit9",    "F1",        "F2",        "F3",        "F4",          "F5",           "F6",
    "F7",        "F8",        "F9",        "F10",       "F11",         "F12",          "Space",
    "Enter",     "Tab",       "Minus",     "Equal",     "Quote",       "Comma",        "Period",
    "Slash",     "Semicolon", "Backquote", "Backslash", "BracketLeft", "BracketRight", "Home",
    "End",       "PageUp",    "PageDown",  "Insert",    "Delete",      "ArrowUp",      "ArrowDown",
    "ArrowLeft", "ArrowRight"};
// Adding or removing a name stops the build until this count is changed to match.
static_assert(std::size(kKeyNames) == 72);

// Linear search with exact, case-sensitive comparison; "KeyC" gives Key 2, while "keyc" or an
// unknown name gives nullopt.
inline std::optional<Key> key_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKeyNames); ++i) {
    if (kKeyNames[i] == name) return static_cast<Key>(i);
  }
  return std::nullopt;
}
// Indexes the array without a check, so key must be below 72, as every value from key_from_name
// is.
inline std::string_view key_name(Key key) { return kKeyNames[static_cast<std::size_t>(key)]; }

struct ShortcutKeys {
  std::uint8_t modifiers = 0;  // Modifier flags
  // Key{} is value 0, so a default ShortcutKeys names "KeyA" with no modifiers.
  Key key{};
  // Compares both fields, so the same key with different modifier flags is a different shortcut.
  bool operator==(const ShortcutKeys&) const = default;
};

enum class ShortcutState { Pressed, Released };

}  // namespace tarrow::shell
