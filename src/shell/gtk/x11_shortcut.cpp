#include "shell/gtk/x11_shortcut.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <array>
#include <utility>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/guard.hpp"

// Xlib last: its macros (None, Bool, Status, ...) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tarrow::shell::gtk {

namespace {

// X keysyms in the order of kKeyNames.
constexpr std::array<KeySym, 72> kKeySyms = {
    XK_a, XK_b, XK_c, XK_d, XK_e, XK_f, XK_g, XK_h, XK_i, XK_j, XK_k, XK_l, XK_m, XK_n, XK_o, XK_p, XK_q, XK_r,
    XK_s, XK_t, XK_u, XK_v, XK_w, XK_x, XK_y, XK_z, XK_0, XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9,
    XK_F1, XK_F2, XK_F3, XK_F4, XK_F5, XK_F6, XK_F7, XK_F8, XK_F9, XK_F10, XK_F11, XK_F12, XK_space, XK_Return,
    XK_Tab, XK_minus, XK_equal, XK_apostrophe, XK_comma, XK_period, XK_slash, XK_semicolon, XK_grave, XK_backslash,
    XK_bracketleft, XK_bracketright, XK_Home, XK_End, XK_Prior, XK_Next, XK_Insert, XK_Delete, XK_Up, XK_Down,
    XK_Left, XK_Right};

constexpr unsigned kShortcutMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint8_t flags) {
  unsigned mask = 0;
  if (flags & kAlt) mask |= Mod1Mask;
  if (flags & kControl) mask |= ControlMask;
  if (flags & kShift) mask |= ShiftMask;
  if (flags & kMeta) mask |= Mod4Mask;
  return mask;
}

unsigned find_num_lock(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// The lock-modifier combinations a grab is repeated for, so that Caps Lock
// and Num Lock do not hide the shortcut.
std::vector<unsigned> lock_variants(unsigned num_lock) {
  std::vector<unsigned> variants{0, LockMask};
  if (num_lock != 0 && num_lock != LockMask) {
    variants.push_back(num_lock);
    variants.push_back(num_lock | LockMask);
  }
  return variants;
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
  guarded([&] {
    ours = static_cast<X11GlobalShortcut*>(data)->deliver(event->xkey.keycode, event->xkey.state,
                                                          event->type == KeyPress);
  });
  return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

std::string shortcut_text(const ShortcutKeys& keys) {
  std::string text;
  for (const auto& [flag, name] : {std::pair{kControl, "Control"}, std::pair{kAlt, "Alt"}, std::pair{kShift, "Shift"},
                                   std::pair{kMeta, "Meta"}}) {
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
  num_lock_ = find_num_lock(x);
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
  if (display_ == nullptr) return std::unexpected(std::string("global shortcuts are unavailable: not running on X11"));
  const std::string name = shortcut_text(keys);
  for (const auto& grab : grabs_) {
    if (grab.keys == keys) return std::unexpected(fmt::format("HotKey already registered: {}", name));
  }
  const auto index = static_cast<std::size_t>(keys.key);
  if (index >= kKeySyms.size()) return std::unexpected(fmt::format("unknown key for hotkey {}", name));
  auto* x = static_cast<Display*>(display_);
  const KeyCode keycode = XKeysymToKeycode(x, kKeySyms[index]);
  if (keycode == 0) return std::unexpected(fmt::format("no key on this keyboard for hotkey {}", name));
  const unsigned modifiers = x_modifiers(keys.modifiers);

  GdkDisplay* display = gdk_display_get_default();
  std::vector<unsigned> held;
  for (const unsigned lock : lock_variants(num_lock_)) {
    // Another client's grab is an asynchronous BadAccess error: trap it, or
    // GDK's default handler ends the process.
    gdk_x11_display_error_trap_push(display);
    XGrabKey(x, keycode, modifiers | lock, root_, False, GrabModeAsync, GrabModeAsync);
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error == 0) {
      held.push_back(lock);
      continue;
    }
    // All of a shortcut or none of it.
    gdk_x11_display_error_trap_push(display);
    for (const unsigned done : held) XUngrabKey(x, keycode, modifiers | done, root_);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (error == BadAccess) return std::unexpected(fmt::format("HotKey already registered: {}", name));
    return std::unexpected(
        fmt::format("failed to register hotkey {}: {} (X error {})", name, x_error_text(x, error), error));
  }
  grabs_.push_back(Grab{keys, keycode, modifiers, std::move(handler)});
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
    for (const unsigned lock : lock_variants(num_lock_)) XUngrabKey(x, grab.keycode, grab.modifiers | lock, root_);
    if (const int e = gdk_x11_display_error_trap_pop(display); e != 0 && failed.empty()) {
      failed = shortcut_text(grab.keys);
      error = e;
    }
  }
  grabs_.clear();
  if (!failed.empty()) {
    return std::unexpected(
        fmt::format("failed to unregister hotkey {}: {} (X error {})", failed, x_error_text(x, error), error));
  }
  return {};
}

bool X11GlobalShortcut::deliver(unsigned keycode, unsigned state, bool pressed) {
  for (auto& grab : grabs_) {
    if (grab.keycode != keycode) continue;
    // A press needs the shortcut's modifiers; its release ends it whatever is
    // still held, since the modifiers are often let go first.
    if (pressed ? (state & kShortcutMask) != grab.modifiers : !grab.down) continue;
    grab.down = pressed;
    // Copies: the handler may register or unregister shortcuts.
    const Handler handler = grab.handler;
    const ShortcutKeys keys = grab.keys;
    if (handler) handler(backend_.host().handle(), keys, pressed ? ShortcutState::Pressed : ShortcutState::Released);
    return true;
  }
  return false;
}

}  // namespace tarrow::shell::gtk
