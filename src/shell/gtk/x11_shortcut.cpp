#include "shell/gtk/x11_shortcut.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <array>
#include <cstring>
#include <utility>

#include "shell/gtk/exception_barrier.hpp"
#include "shell/gtk/gtk_backend.hpp"

// Xlib last: its macros (None, Bool, Status, ...) must not reach the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tarrow::shell::gtk {

namespace {

// Each key name stands for a place on the keyboard, not for what the key
// prints: "KeyZ" is the key at the US Z position, which a German layout labels
// Y. So a name is bound to the X keycode of that place, found by the key's XKB
// name (AB01 is the first key of the bottom letter row), and, when the
// keyboard's description lacks the name, by its Linux input code plus 8, which
// is how X servers on evdev number their keys. The layout in force never
// enters, so every name has a key on every layout, and a layout change leaves
// the grabs on the same places.
struct KeyPlace {
  const char* xkb_name;
  unsigned evdev_code;
};

// In the order of kKeyNames.
constexpr std::array<KeyPlace, 72> kKeyPlaces = {{
    {"AC01", 30},   // KeyA
    {"AB05", 48},   // KeyB
    {"AB03", 46},   // KeyC
    {"AC03", 32},   // KeyD
    {"AD03", 18},   // KeyE
    {"AC04", 33},   // KeyF
    {"AC05", 34},   // KeyG
    {"AC06", 35},   // KeyH
    {"AD08", 23},   // KeyI
    {"AC07", 36},   // KeyJ
    {"AC08", 37},   // KeyK
    {"AC09", 38},   // KeyL
    {"AB07", 50},   // KeyM
    {"AB06", 49},   // KeyN
    {"AD09", 24},   // KeyO
    {"AD10", 25},   // KeyP
    {"AD01", 16},   // KeyQ
    {"AD04", 19},   // KeyR
    {"AC02", 31},   // KeyS
    {"AD05", 20},   // KeyT
    {"AD07", 22},   // KeyU
    {"AB04", 47},   // KeyV
    {"AD02", 17},   // KeyW
    {"AB02", 45},   // KeyX
    {"AD06", 21},   // KeyY
    {"AB01", 44},   // KeyZ
    {"AE10", 11},   // Digit0
    {"AE01", 2},    // Digit1
    {"AE02", 3},    // Digit2
    {"AE03", 4},    // Digit3
    {"AE04", 5},    // Digit4
    {"AE05", 6},    // Digit5
    {"AE06", 7},    // Digit6
    {"AE07", 8},    // Digit7
    {"AE08", 9},    // Digit8
    {"AE09", 10},   // Digit9
    {"FK01", 59},   // F1
    {"FK02", 60},   // F2
    {"FK03", 61},   // F3
    {"FK04", 62},   // F4
    {"FK05", 63},   // F5
    {"FK06", 64},   // F6
    {"FK07", 65},   // F7
    {"FK08", 66},   // F8
    {"FK09", 67},   // F9
    {"FK10", 68},   // F10
    {"FK11", 87},   // F11
    {"FK12", 88},   // F12
    {"SPCE", 57},   // Space
    {"RTRN", 28},   // Enter
    {"TAB", 15},    // Tab
    {"AE11", 12},   // Minus
    {"AE12", 13},   // Equal
    {"AC11", 40},   // Quote
    {"AB08", 51},   // Comma
    {"AB09", 52},   // Period
    {"AB10", 53},   // Slash
    {"AC10", 39},   // Semicolon
    {"TLDE", 41},   // Backquote
    {"BKSL", 43},   // Backslash
    {"AD11", 26},   // BracketLeft
    {"AD12", 27},   // BracketRight
    {"HOME", 102},  // Home
    {"END", 107},   // End
    {"PGUP", 104},  // PageUp
    {"PGDN", 109},  // PageDown
    {"INS", 110},   // Insert
    {"DELE", 111},  // Delete
    {"UP", 103},    // ArrowUp
    {"DOWN", 108},  // ArrowDown
    {"LEFT", 105},  // ArrowLeft
    {"RGHT", 106},  // ArrowRight
}};

constexpr unsigned kEvdevToX = 8;

// An XKB key name as the server stores it: up to four characters, not
// necessarily ended by a NUL.
bool same_key_name(const char (&stored)[XkbKeyNameLength], const char* wanted) {
  return std::strncmp(stored, wanted, XkbKeyNameLength) == 0;
}

// The keycode of every key place, from the keyboard's key names and aliases.
std::array<KeyCode, 72> find_keycodes(Display* display) {
  std::array<KeyCode, 72> codes{};
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (keyboard != nullptr && XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success &&
      keyboard->names != nullptr && keyboard->names->keys != nullptr) {
    const XkbNamesRec& names = *keyboard->names;
    for (std::size_t i = 0; i < kKeyPlaces.size(); ++i) {
      const char* wanted = kKeyPlaces[i].xkb_name;
      // An alias names the same key under another name (AC12 for BKSL on
      // some keyboards): look for the real name behind it too.
      for (int a = 0; names.key_aliases != nullptr && a < names.num_key_aliases; ++a) {
        if (same_key_name(names.key_aliases[a].alias, wanted)) {
          for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
            if (same_key_name(names.keys[code].name, names.key_aliases[a].real))
              codes[i] = static_cast<KeyCode>(code);
          }
        }
      }
      for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
        if (same_key_name(names.keys[code].name, wanted)) codes[i] = static_cast<KeyCode>(code);
      }
    }
  }
  if (keyboard != nullptr) XkbFreeKeyboard(keyboard, 0, True);
  for (std::size_t i = 0; i < kKeyPlaces.size(); ++i) {
    const auto evdev = static_cast<int>(kKeyPlaces[i].evdev_code + kEvdevToX);
    if (codes[i] == 0 && evdev >= min_code && evdev <= max_code) codes[i] = static_cast<KeyCode>(evdev);
  }
  return codes;
}

constexpr unsigned kShortcutMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint8_t flags) {
  unsigned mask = 0;
  if (flags & kAlt) mask |= Mod1Mask;
  if (flags & kControl) mask |= ControlMask;
  if (flags & kShift) mask |= ShiftMask;
  if (flags & kMeta) mask |= Mod4Mask;
  return mask;
}

// What the modifier mapping says at the moment: the bit that AltGr
// (ISO_Level3_Shift) sets, which counts as Alt, and the bits of every lock
// key (Caps Lock, Num Lock, Scroll Lock, ...), which a shortcut ignores. A
// user's xmodmap can move them while the application runs, so they are read
// at each registration.
struct ModifierRoles {
  unsigned alt_gr = 0;
  std::vector<unsigned> locks;
};

ModifierRoles read_modifier_roles(Display* display) {
  ModifierRoles roles;
  unsigned lock_bits = LockMask;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map != nullptr) {
    for (int modifier = 0; modifier < 8; ++modifier) {
      const unsigned bit = 1u << modifier;
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
        if (code == 0) continue;
        for (int level = 0; level < 2; ++level) {
          switch (XkbKeycodeToKeysym(display, code, 0, level)) {
            case XK_ISO_Level3_Shift:
              if (roles.alt_gr == 0) roles.alt_gr = bit;
              break;
            case XK_Caps_Lock:
            case XK_Shift_Lock:
            case XK_Num_Lock:
            case XK_Scroll_Lock:
            case XK_Kana_Lock:
              lock_bits |= bit;
              break;
            default:
              break;
          }
        }
      }
    }
    XFreeModifiermap(map);
  }
  // A bit that also carries a shortcut modifier, or AltGr, is no lock.
  lock_bits &= ~(kShortcutMask | roles.alt_gr);
  if ((roles.alt_gr & kShortcutMask) != 0) roles.alt_gr = 0;
  for (unsigned bit = 1; bit <= Mod5Mask; bit <<= 1) {
    if (lock_bits & bit) roles.locks.push_back(bit);
  }
  return roles;
}

// Every modifier mask a shortcut is grabbed with: its own modifiers with each
// combination of the lock bits, and with AltGr in place of Alt.
std::vector<unsigned> grab_masks(unsigned modifiers, const ModifierRoles& roles) {
  std::vector<unsigned> alts{modifiers};
  if ((modifiers & Mod1Mask) && roles.alt_gr != 0) alts.push_back((modifiers & ~Mod1Mask) | roles.alt_gr);
  std::vector<unsigned> masks;
  const std::size_t combinations = std::size_t{1} << roles.locks.size();
  for (const unsigned base : alts) {
    for (std::size_t c = 0; c < combinations; ++c) {
      unsigned mask = base;
      for (std::size_t i = 0; i < roles.locks.size(); ++i) {
        if (c & (std::size_t{1} << i)) mask |= roles.locks[i];
      }
      masks.push_back(mask);
    }
  }
  return masks;
}

std::string x_error_text(Display* display, int code) {
  std::array<char, 256> text{};
  XGetErrorText(display, code, text.data(), static_cast<int>(text.size()));
  return text.data();
}

GdkFilterReturn key_filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  bool ours = false;
  without_exceptions([&] {
    ours = static_cast<X11GlobalShortcut*>(data)->deliver(event->xkey.keycode, event->xkey.state,
                                                          event->type == KeyPress);
  });
  return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

std::string shortcut_text(const ShortcutKeys& keys) {
  std::string text;
  for (const auto& [flag, name] : {std::pair{kControl, "Control"}, std::pair{kAlt, "Alt"},
                                   std::pair{kShift, "Shift"}, std::pair{kMeta, "Meta"}}) {
    if (keys.modifiers & flag) text += std::string(name) + "+";
  }
  return text + std::string(key_name(keys.key));
}

X11GlobalShortcut::~X11GlobalShortcut() {
  if (installed_) gdk_window_remove_filter(gdk_get_default_root_window(), key_filter, this);
}

void X11GlobalShortcut::install() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  display_ = x;
  root_ = DefaultRootWindow(x);
  // A held key repeats as presses alone, without a release between them, so
  // that a repeat can be told from a new press.
  XkbSetDetectableAutoRepeat(x, True, nullptr);
  gdk_window_add_filter(gdk_get_default_root_window(), key_filter, this);
  installed_ = true;
}

Result X11GlobalShortcut::register_shortcut(const ShortcutKeys& keys, Handler handler) {
  return backend_.on_loop([&] { return do_register(keys, std::move(handler)); });
}

Result X11GlobalShortcut::unregister_all() {
  return backend_.on_loop([&] { return do_unregister_all(); });
}

Result X11GlobalShortcut::do_register(const ShortcutKeys& keys, Handler handler) {
  if (display_ == nullptr)
    return std::unexpected(std::string("global shortcuts are unavailable: not running on X11"));
  const std::string name = shortcut_text(keys);
  for (const auto& grab : grabs_) {
    if (grab.keys == keys) return std::unexpected(fmt::format("HotKey already registered: {}", name));
  }
  const auto index = static_cast<std::size_t>(keys.key);
  if (index >= kKeyPlaces.size()) return std::unexpected(fmt::format("unknown key for hotkey {}", name));
  auto* x = static_cast<Display*>(display_);
  // Looked up at each registration: the keyboard may have changed since.
  const KeyCode keycode = find_keycodes(x)[index];
  if (keycode == 0) return std::unexpected(fmt::format("no key on this keyboard for hotkey {}", name));
  const unsigned modifiers = x_modifiers(keys.modifiers);
  const ModifierRoles roles = read_modifier_roles(x);
  const std::vector<unsigned> masks = grab_masks(modifiers, roles);

  GdkDisplay* display = gdk_display_get_default();
  std::vector<unsigned> held;
  for (const unsigned mask : masks) {
    // Another client's grab is an asynchronous BadAccess error: trap it, or
    // GDK's default handler ends the process.
    gdk_x11_display_error_trap_push(display);
    XGrabKey(x, keycode, mask, root_, False, GrabModeAsync, GrabModeAsync);
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error == 0) {
      held.push_back(mask);
      continue;
    }
    // All of a shortcut or none of it. Popping the trap waits for the server
    // to have released them, so another client finds the keys free at once.
    gdk_x11_display_error_trap_push(display);
    for (const unsigned done : held) XUngrabKey(x, keycode, done, root_);
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (error == BadAccess) return std::unexpected(fmt::format("HotKey already registered: {}", name));
    return std::unexpected(
        fmt::format("failed to register hotkey {}: {} (X error {})", name, x_error_text(x, error), error));
  }
  grabs_.push_back(Grab{keys, keycode, modifiers, roles.alt_gr, masks, std::move(handler)});
  return {};
}

Result X11GlobalShortcut::do_unregister_all() {
  if (display_ == nullptr) {
    grabs_.clear();
    return {};
  }
  auto* x = static_cast<Display*>(display_);
  GdkDisplay* display = gdk_display_get_default();
  std::string failed;
  int error = 0;
  for (const auto& grab : grabs_) {
    gdk_x11_display_error_trap_push(display);
    for (const unsigned mask : grab.masks) XUngrabKey(x, grab.keycode, mask, root_);
    if (const int e = gdk_x11_display_error_trap_pop(display); e != 0 && failed.empty()) {
      failed = shortcut_text(grab.keys);
      error = e;
    }
  }
  grabs_.clear();
  if (!failed.empty()) {
    return std::unexpected(fmt::format("failed to unregister hotkey {}: {} (X error {})", failed,
                                       x_error_text(x, error), error));
  }
  return {};
}

bool X11GlobalShortcut::deliver(unsigned keycode, unsigned state, bool pressed) {
  // A press of a key that is already down is the key repeating: the shortcut
  // acted on the first press, and this one is still ours.
  if (pressed) {
    for (const auto& grab : grabs_) {
      if (grab.keycode == keycode && grab.down) return true;
    }
  }
  for (auto& grab : grabs_) {
    if (grab.keycode != keycode) continue;
    // AltGr counts as Alt.
    const unsigned held = (grab.alt_gr != 0 && (state & grab.alt_gr) != 0) ? (state | Mod1Mask) : state;
    // A press needs the shortcut's modifiers; its release ends it whatever is
    // still held, since the modifiers are often let go first.
    if (pressed ? (held & kShortcutMask) != grab.modifiers : !grab.down) continue;
    grab.down = pressed;
    // Copies: the handler may register or unregister shortcuts.
    const Handler handler = grab.handler;
    const ShortcutKeys keys = grab.keys;
    if (handler)
      handler(backend_.host().handle(), keys, pressed ? ShortcutState::Pressed : ShortcutState::Released);
    return true;
  }
  return false;
}

}  // namespace tarrow::shell::gtk
