// The global-shortcut facility on X11: passive key grabs on the root window,
// presses and releases read by a GDK filter and handed to the bound handler on
// the event loop. A key's repeats while it is held are not handed on; AltGr
// counts as Alt; lock modifiers are ignored. Without an X11 display (Wayland)
// it holds nothing.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tarrow::shell::gtk {

class GtkBackend;

// "Control+Shift+KeyE": the modifiers in a fixed order, then the key.
std::string shortcut_text(const ShortcutKeys& keys);

class X11GlobalShortcut final : public GlobalShortcut {
 public:
  explicit X11GlobalShortcut(GtkBackend& backend) : backend_(backend) {}
  ~X11GlobalShortcut() override;
  X11GlobalShortcut(const X11GlobalShortcut&) = delete;
  X11GlobalShortcut& operator=(const X11GlobalShortcut&) = delete;

  // After GTK is initialised, on the event loop's thread: finds the display
  // and installs the key filter when it is an X11 one.
  void install();

  Result unregister_all() override;
  Result register_shortcut(const ShortcutKeys& keys, Handler handler) override;

  // A key event from the root window; true when it was one of ours.
  bool deliver(unsigned keycode, unsigned state, bool pressed);

 private:
  struct Grab {
    ShortcutKeys keys;
    unsigned keycode = 0;
    unsigned modifiers = 0;       // X modifier mask of the shortcut's own modifiers
    unsigned alt_gr = 0;          // the bit that AltGr set when it was grabbed, counted as Alt
    std::vector<unsigned> masks;  // every modifier mask it is grabbed with
    Handler handler;
    bool down = false;  // pressed, release not seen yet
  };
  Result do_register(const ShortcutKeys& keys, Handler handler);
  Result do_unregister_all();

  GtkBackend& backend_;
  void* display_ = nullptr;  // the X Display of GDK's default display, when X11
  unsigned long root_ = 0;
  bool installed_ = false;
  std::vector<Grab> grabs_;  // event loop only
};

}  // namespace tarrow::shell::gtk
