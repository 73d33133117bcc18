// What the end-to-end tests share: the real executable in a temporary
// resource directory (with the stand-in reader installed as Quillon.exe) and a
// temporary HOME, processes started from a shell command line, waits for a
// condition, and looks at the X display through xdotool, ImageMagick and Xlib.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "platform/tcp.hpp"
#include "support/temp_dir.hpp"

// Xlib last: its macros (None, Bool, Status) would clash with the test headers.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <atomic>
#include <mutex>

namespace tarrow::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

inline const fs::path kBuild = TARROW_BUILD_DIR;

inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Every wait of these tests is for a condition, with a ceiling generous
// enough for a heavily loaded machine.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// One HTTP exchange with the bridge; the whole reply.
inline std::string bridge_request(const std::string& request) {
  auto stream = platform::TcpStream::connect("127.0.0.1", 48721);
  if (!stream) return "";
  (void)stream->set_read_timeout(30s);
  if (!stream->write_all(request)) return "";
  std::string reply;
  char buf[4096];
  while (true) {
    auto n = stream->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    reply.append(buf, *n);
  }
  return reply;
}

// Environment changes for a child: a value sets the variable, none unsets it.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A process started from a shell command line, killed with its group at the end.
class Process {
 public:
  Process(const std::string& command, const Env& env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Dispositions the test runner set must not reach the program.
      ::signal(SIGPIPE, SIG_DFL);
      for (const auto& [k, v] : env) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Process() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Sends a signal to the process while it has not been waited for.
  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Whether it has ended, without waiting; wait() then gives its exit code.
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  // Waits for the end; the exit code, or -1.
  int wait() {
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Waits up to `limit` for the end; the exit code, or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(25ms);
    }
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// The application, copied into its own resource directory.
class AppUnderTest {
 public:
  AppUnderTest() : AppUnderTest(std::make_shared<TempDir>()) {}
  // A second application on the same directory (resources and HOME): a restart.
  explicit AppUnderTest(const AppUnderTest& before, bool) : dir_(before.dir_) {}
  explicit AppUnderTest(std::shared_ptr<TempDir> dir) : dir_(std::move(dir)) {
    fs::create_directories(res());
    fs::create_directories(home());
    fs::copy_file(kBuild / "tarrow", res() / "tarrow");
    fs::copy(kBuild / "web-extensions", res() / "web-extensions", fs::copy_options::recursive);
    fs::copy_file(kBuild / "tools/reader_standin/reader_standin", res() / "Quillon.exe");
    fs::copy_file(fs::path(TARROW_SOURCE_DIR) / "tools/reader_standin/sample_snapshot.json",
                  res() / "sample_snapshot.json");
  }
  fs::path res() const { return dir_->path() / "res"; }
  fs::path home() const { return dir_->path() / "home"; }
  fs::path data() const { return home() / ".local/share/com.velmor.tarrow"; }
  std::string out() const { return read_file(dir_->path() / "out.txt"); }
  std::string err() const { return read_file(dir_->path() / "err.txt"); }

  void start(const std::string& display) { start_with_env({{"DISPLAY", display}}); }
  // The file-mode creation mask the application starts with (the tests'
  // own otherwise).
  void set_umask(mode_t mask) { umask_ = mask; }
  // Starts it with HOME and the stand-in's setting, and these variables (the
  // display ones) changed. Standard output and error go to out() and err(),
  // but for the standard streams named in `closed` (0, 1, 2), which the
  // application finds closed.
  void start_with_env(const Env& display_env, const std::vector<int>& closed = {}) {
    Env env{{"HOME", home().string()}, {"QUILLON_STANDIN_FOLLOW_PARENT", "1"}};
    // A restart on the same directory reads only its own lines.
    fs::remove(dir_->path() / "out.txt");
    fs::remove(dir_->path() / "err.txt");
    env.insert(env.end(), display_env.begin(), display_env.end());
    const auto is_closed = [&](int fd) {
      return std::find(closed.begin(), closed.end(), fd) != closed.end();
    };
    std::string command = umask_ ? fmt::format("umask {:03o}; ", *umask_) : "";
    command += "exec " + (res() / "tarrow").string();
    if (is_closed(0)) command += " <&-";
    command += is_closed(1) ? " >&-" : " >" + (dir_->path() / "out.txt").string();
    command += is_closed(2) ? " 2>&-" : " 2>" + (dir_->path() / "err.txt").string();
    process_.emplace(command, env);
    ::unsetenv("XDG_DATA_HOME");
  }
  Process& process() { return *process_; }

 private:
  std::shared_ptr<TempDir> dir_;
  std::optional<Process> process_;
  std::optional<mode_t> umask_;
};

inline std::string display() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// The X window id of the first visible window with exactly this title.
inline std::string window_id(const std::string& title) {
  std::string out =
      run_command("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A picture of the window, written into the build folder.
inline fs::path capture(const std::string& id, const std::string& name) {
  const fs::path shot = kBuild / name;
  fs::remove(shot);
  run_command("import -window " + id + " " + shot.string() + " 2>/dev/null");
  return shot;
}

// The share of a picture's pixels brighter than mid-grey. The windows' own
// background (#0d1322) has none; the page's text and controls are light.
inline double bright_share(const fs::path& shot) {
  const std::string mean = run_command(
      "convert " + shot.string() + " -colorspace Gray -threshold 50% -format '%[fx:mean]' info: 2>/dev/null");
  try {
    return std::stod(mean);
  } catch (const std::exception&) {
    return 0;
  }
}

// Waits until the window's page has come to rest (two pictures in a row
// alike), leaving that picture as `name`.
inline bool wait_until_at_rest(const std::string& id, const std::string& name) {
  std::string previous;
  return wait_for([&] {
    const std::string now = read_file(capture(id, name));
    const bool still = !now.empty() && now == previous;
    previous = now;
    return still;
  });
}

// The number of a picture's pixels whose colour (8 bits a channel) `keep`
// accepts.
inline std::size_t count_pixels(const fs::path& shot, const std::function<bool(int, int, int)>& keep) {
  const std::string rgb = run_command("convert " + shot.string() + " -depth 8 rgb:- 2>/dev/null");
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const auto at = [&](std::size_t k) { return static_cast<int>(static_cast<unsigned char>(rgb[k])); };
    n += keep(at(i), at(i + 1), at(i + 2)) ? 1 : 0;
  }
  return n;
}

// Waits until the page has painted into the window (light pixels that only the
// page paints, more than `share` of them), leaving that picture as `name`.
inline bool wait_for_page_paint(const std::string& id, const std::string& name, double share = 0.01) {
  return wait_for([&] { return bright_share(capture(id, name)) > share; });
}

// Whether some X client holds Control+Shift+E: a grab of our own is then
// refused with BadAccess.
inline int g_x_error = 0;
inline int record_x_error(Display*, XErrorEvent* event) {
  g_x_error = event->error_code;
  return 0;
}
// Whether some X client holds the key `keycode` (0: the key of E) with
// exactly `modifiers`.
inline bool held_by_another_client(unsigned keycode, unsigned modifiers) {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return false;
  auto* previous = XSetErrorHandler(record_x_error);
  g_x_error = 0;
  const KeyCode key = keycode != 0 ? static_cast<KeyCode>(keycode) : XKeysymToKeycode(x, XK_e);
  // owner_events on marks the probe's request for a GrabWatch; the grab is
  // let go at once and never activates.
  XGrabKey(x, key, modifiers, DefaultRootWindow(x), True, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  const bool held = g_x_error == BadAccess;
  if (g_x_error == 0) XUngrabKey(x, key, modifiers, DefaultRootWindow(x));
  XSync(x, False);
  XSetErrorHandler(previous);
  XCloseDisplay(x);
  return held;
}
inline bool hotkey_held_by_another_client() { return held_by_another_client(0, ControlMask | ShiftMask); }

// Watches, through the X server's RECORD extension, which key grabs the
// display's clients ask for, without taking any itself. Asking whether a
// starting application holds its shortcut by grabbing the same keys would
// race with it: a probe that holds them at the moment the application asks
// makes the application's registration fail. Once the application's request
// has been seen, the server has carried it out, and a probe can no longer get
// in its way.
class GrabWatch {
 public:
  explicit GrabWatch(const std::string& display)
      : control_(XOpenDisplay(display.c_str())), data_(XOpenDisplay(display.c_str())) {
    int major = 0, minor = 0;
    if (control_ == nullptr || data_ == nullptr || !XRecordQueryVersion(control_, &major, &minor)) {
      error_ = "the X server at " + display + " has no RECORD extension";
      return;
    }
    XRecordRange* range = XRecordAllocRange();
    range->core_requests.first = X_GrabKey;
    range->core_requests.last = X_GrabKey;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    if (context_ == 0) {
      error_ = "cannot create a RECORD context";
      return;
    }
    thread_ = std::thread([this] {
      XRecordEnableContext(data_, context_, &GrabWatch::recorded, reinterpret_cast<XPointer>(this));
    });
    // The context records from the moment it is enabled.
    if (!wait_for([this] { return enabled_.load(); })) error_ = "the RECORD context never started";
  }
  ~GrabWatch() {
    if (thread_.joinable()) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      thread_.join();
    }
    if (context_ != 0) XRecordFreeContext(control_, context_);
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
  }
  GrabWatch(const GrabWatch&) = delete;
  GrabWatch& operator=(const GrabWatch&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }

  // Whether a client other than the tests' probes (which ask with
  // owner_events on) has asked for `keycode` with exactly `modifiers`.
  [[nodiscard]] bool asked(unsigned keycode, unsigned modifiers) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, mods] : asked_) {
      if (key == keycode && mods == modifiers) return true;
    }
    return false;
  }

 private:
  static void recorded(XPointer self, XRecordInterceptData* data) {
    auto* watch = reinterpret_cast<GrabWatch*>(self);
    if (data->category == XRecordStartOfData) watch->enabled_ = true;
    if (data->category == XRecordFromClient && data->data_len * 4 >= sizeof(xGrabKeyReq)) {
      const auto* request = reinterpret_cast<const xGrabKeyReq*>(data->data);
      if (request->reqType == X_GrabKey && !request->ownerEvents) {
        std::lock_guard lock(watch->mutex_);
        watch->asked_.emplace_back(request->key, request->modifiers);
      }
    }
    XRecordFreeData(data);
  }

  Display* control_;
  Display* data_;
  XRecordContext context_ = 0;
  std::thread thread_;
  std::atomic<bool> enabled_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<unsigned, unsigned>> asked_;
  std::string error_;
};

// Waits until the application has asked for `keycode` (0: the key of E) with
// `modifiers`, then whether it holds that grab.
inline bool wait_for_grab(const GrabWatch& watch, unsigned keycode, unsigned modifiers) {
  if (keycode == 0) {
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return false;
    keycode = XKeysymToKeycode(x, XK_e);
    XCloseDisplay(x);
  }
  return wait_for([&] { return watch.asked(keycode, modifiers); }) &&
         held_by_another_client(keycode, modifiers);
}
inline bool wait_for_hotkey_grab(const GrabWatch& watch) {
  return wait_for_grab(watch, 0, ControlMask | ShiftMask);
}

// Whether something answers GET /snapshot on the reader's port.
inline bool reader_answers() {
  auto stream = platform::TcpStream::connect("127.0.0.1", kReaderPort);
  if (!stream) return false;
  (void)stream->set_read_timeout(3s);
  if (!stream->write_all("GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
  char buf[64];
  auto n = stream->read(buf, sizeof buf);
  return n && *n > 0;
}

}  // namespace tarrow::e2e
