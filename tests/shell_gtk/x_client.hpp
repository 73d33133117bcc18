// A second X client for the tests: finds the application's windows by title,
// reads their geometry and pixels, sends close requests and holds key grabs.
// Its X errors are trapped for its whole life: the windows it looks at belong
// to another process and may vanish between two requests (BadWindow), which
// Xlib's default handler would turn into the end of the test process.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarrow::shell::gtk_test {

struct WindowInfo {
  ::Window id = 0;
  int x = 0, y = 0;  // relative to the root window
  int width = 0, height = 0;
  bool mapped = false;
};

class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) { previous_ = XSetErrorHandler(&XClient::on_error); }
  ~XClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
    XSetErrorHandler(previous_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  [[nodiscard]] bool ok() const { return display_ != nullptr; }
  [[nodiscard]] ::Display* display() const { return display_; }

  // The top-level window whose title is exactly `title`.
  std::optional<WindowInfo> window(const std::string& title) {
    ::Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<WindowInfo> found;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        if (title == name) found = info(children[i]);
        XFree(name);
      }
    }
    // A window that went away while it was read is not there.
    if (found && found->id == 0) found.reset();
    if (children != nullptr) XFree(children);
    return found;
  }

  // The window's geometry; id 0 when it no longer exists.
  WindowInfo info(::Window id) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, id, &a) == 0) return WindowInfo{};
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, id, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return WindowInfo{id, x, y, a.width, a.height, a.map_state == IsViewable};
  }

  // 0xRRGGBB of a pixel of the screen.
  std::uint32_t pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xffffffffu;
    const auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffffu;
    XDestroyImage(image);
    return value;
  }

  // 0xRRGGBB of each pixel of a rectangle of the screen, row by row; the part
  // of it that lies off the screen is left out.
  std::vector<std::uint32_t> pixels(int x, int y, int width, int height) {
    const int screen_w = DisplayWidth(display_, DefaultScreen(display_));
    const int screen_h = DisplayHeight(display_, DefaultScreen(display_));
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int w = std::min(x + width, screen_w) - x0, h = std::min(y + height, screen_h) - y0;
    std::vector<std::uint32_t> out;
    if (w <= 0 || h <= 0) return out;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x0, y0, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col)
        out.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row)) & 0xffffffu);
    }
    XDestroyImage(image);
    return out;
  }

  // What the window manager sends when the user clicks a window's close button.
  void request_close(::Window id) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, id, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Grabs a key on the root window; the X error code (0 when it worked).
  int grab(KeySym key, unsigned modifiers) {
    XSync(display_, False);
    last_error_ = 0;
    XGrabKey(display_, XKeysymToKeycode(display_, key), modifiers, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    return last_error_;
  }
  void ungrab(KeySym key, unsigned modifiers) {
    XUngrabKey(display_, XKeysymToKeycode(display_, key), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
  }

  // The modifier bit of Num Lock.
  unsigned num_lock_mask() {
    const KeyCode code = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    unsigned mask = 0;
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (code != 0 && map->modifiermap[m * map->max_keypermod + k] == code) mask = 1u << m;
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

 private:
  static int on_error(::Display*, XErrorEvent* event) {
    last_error_ = event->error_code;
    return 0;
  }
  static inline int last_error_ = 0;
  XErrorHandler previous_ = nullptr;
  ::Display* display_;
};

}  // namespace tarrow::shell::gtk_test
