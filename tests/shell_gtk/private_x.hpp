// An X server of the test's own (Xvfb), so that a test may change the keyboard
// layout and the lock modifiers without touching the display other tests use,
// and a keyboard that presses keys by their keycode (XTest), as a person's
// fingers do, whatever the layout prints on them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Xlib last: its macros must not reach the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace tarrow::shell::gtk_test {

// Starts a program and waits for its end; its exit code, or -1.
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Xvfb on a free display number, made the process's DISPLAY while it lives.
// A process that finds the display already set up by its parent (a scenario
// that runs the test again in a child) uses it and starts nothing.
class PrivateXServer {
 public:
  // `layout` is an XKB layout name such as "de"; empty keeps the server's own.
  explicit PrivateXServer(const std::string& layout = "") {
    if (const char* inherited = std::getenv(kMarker)) {
      display_ = inherited;
      return;
    }
    if (const char* d = std::getenv("DISPLAY")) previous_ = d;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv{"Xvfb",       "-displayfd", fd,    "-screen", "0",
                                  "800x600x24", "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start Xvfb");
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("Xvfb did not report its display");
    }
    number.pop_back();
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv(kMarker, display_.c_str(), 1);
    if (!layout.empty() && run_program({"setxkbmap", "-display", display_, layout}) != 0) {
      stop();
      throw std::runtime_error("setxkbmap " + layout + " failed");
    }
  }
  ~PrivateXServer() { stop(); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  static constexpr const char* kMarker = "TARROW_TEST_PRIVATE_DISPLAY";

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::unsetenv(kMarker);
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> previous_;
};

// Key presses by keycode through XTest, and the lock modifiers of the core
// keyboard, on the display of DISPLAY.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  [[nodiscard]] bool ok() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  [[nodiscard]] ::Display* display() const { return display_; }

  // Holds the modifier keys down, presses and releases `key`, lets the
  // modifiers go, and waits until the server has taken all of it.
  void press(std::initializer_list<unsigned> modifier_keys, unsigned key) {
    for (const unsigned m : modifier_keys) XTestFakeKeyEvent(display_, m, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
    for (const unsigned m : modifier_keys) XTestFakeKeyEvent(display_, m, False, CurrentTime);
    XSync(display_, False);
  }

  // Locks exactly the `mask` modifiers among Caps Lock and `num_lock`; the
  // server's locked modifiers afterwards.
  unsigned lock(unsigned mask, unsigned num_lock) {
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask | num_lock, mask);
    XSync(display_, False);
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.locked_mods & (LockMask | num_lock);
  }

  // The symbol the current layout puts on a key, without modifiers.
  KeySym symbol(unsigned keycode) {
    return XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
  }

 private:
  ::Display* display_;
};

}  // namespace tarrow::shell::gtk_test
