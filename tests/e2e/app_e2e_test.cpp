// End to end: the real executable in a temporary resource directory (with the
// stand-in reader installed as Quillon.exe), a temporary HOME, a real display
// (Xvfb), real sockets and real key presses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "build_config.hpp"
#include "platform/tcp.hpp"
#include "support/private_web.hpp"
#include "support/temp_dir.hpp"

// Xlib last: its macros (None, Bool, Status) would clash with the test headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tarrow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;

const fs::path kBuild = TARROW_BUILD_DIR;

std::string run_command(const std::string& command) {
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
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// One HTTP exchange with the bridge; the whole reply.
std::string bridge_request(const std::string& request) {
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

// A process started from a shell command line, killed with its group at the end.
class Process {
 public:
  Process(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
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
  // Waits for the end; the exit code, or -1.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  void signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Waits up to `limit` for the end; the exit code, or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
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

  void start(const std::string& display) {
    // A restart on the same directory reads only its own lines.
    fs::remove(dir_->path() / "out.txt");
    fs::remove(dir_->path() / "err.txt");
    process_.emplace("exec " + (res() / "tarrow").string() + " >" + (dir_->path() / "out.txt").string() + " 2>" +
                         (dir_->path() / "err.txt").string(),
                     std::vector<std::pair<std::string, std::string>>{{"HOME", home().string()},
                                                                     {"DISPLAY", display},
                                                                     {"QUILLON_STANDIN_FOLLOW_PARENT", "1"}});
    ::unsetenv("XDG_DATA_HOME");
  }
  Process& process() { return *process_; }

 private:
  std::shared_ptr<TempDir> dir_;
  std::optional<Process> process_;
};

std::string display() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// The X window id of the first visible window with exactly this title.
std::string window_id(const std::string& title) {
  std::string out = run_command("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A picture of the window, written into the build folder.
fs::path capture(const std::string& id, const std::string& name) {
  const fs::path shot = kBuild / name;
  fs::remove(shot);
  run_command("import -window " + id + " " + shot.string() + " 2>/dev/null");
  return shot;
}

// The share of a picture's pixels brighter than mid-grey. The windows' own
// background (#0d1322) has none; the page's text and controls are light.
double bright_share(const fs::path& shot) {
  const std::string mean =
      run_command("convert " + shot.string() + " -colorspace Gray -threshold 50% -format '%[fx:mean]' info: 2>/dev/null");
  try {
    return std::stod(mean);
  } catch (const std::exception&) {
    return 0;
  }
}

// Waits until the page has painted into the window (light pixels that only the
// page paints, more than `share` of them), leaving that picture as `name`.
bool wait_for_page_paint(const std::string& id, const std::string& name, double share = 0.01) {
  return wait_for([&] { return bright_share(capture(id, name)) > share; });
}

// Scrolls the window's page down by `clicks` wheel steps and takes a picture
// once the page has come to rest (two pictures in a row alike).
void screenshot_after_scrolling(const std::string& id, int clicks, const std::string& name) {
  for (int i = 0; i < clicks; ++i) run_command("xdotool mousemove --window " + id + " 280 250 click 5");
  std::string previous;
  EXPECT_TRUE(wait_for([&] {
    const std::string now = read_file(capture(id, name));
    const bool still = !now.empty() && now == previous;
    previous = now;
    return still;
  })) << name;
  EXPECT_GT(bright_share(kBuild / name), 0.01) << name;
}

// Whether some X client holds Control+Shift+E: a grab of our own is then
// refused with BadAccess.
int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* event) {
  g_x_error = event->error_code;
  return 0;
}
bool hotkey_held_by_another_client() {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return false;
  auto* previous = XSetErrorHandler(record_x_error);
  g_x_error = 0;
  const KeyCode e = XKeysymToKeycode(x, XK_e);
  XGrabKey(x, e, ControlMask | ShiftMask, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  const bool held = g_x_error == BadAccess;
  if (g_x_error == 0) XUngrabKey(x, e, ControlMask | ShiftMask, DefaultRootWindow(x));
  XSync(x, False);
  XSetErrorHandler(previous);
  XCloseDisplay(x);
  return held;
}

// Whether something answers GET /snapshot on the reader's port.
bool reader_answers() {
  auto stream = platform::TcpStream::connect("127.0.0.1", kReaderPort);
  if (!stream) return false;
  (void)stream->set_read_timeout(3s);
  if (!stream->write_all("GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
  char buf[64];
  auto n = stream->read(buf, sizeof buf);
  return n && *n > 0;
}

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display().empty()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ::unsetenv("XDG_DATA_HOME");
  }
};

TEST_F(AppE2E, StartsShowsMainAndServesTheBridge) {
  AppUnderTest app;
  app.start(display());
  ASSERT_TRUE(wait_for([&] { return app.out().find("Tarrow bridge listening on 127.0.0.1:48721\n") !=
                                    std::string::npos; }))
      << app.out() << app.err();

  // The reader was started from the resource directory with our pid.
  EXPECT_TRUE(wait_for([&] { return app.out().find("Reader server launched (pid=") != std::string::npos; }))
      << app.out() << app.err();

  const std::string reply = bridge_request("POST /site/ping HTTP/1.1\r\nHost: 127.0.0.1:48721\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nOK")) << reply;

  // main: shown, titled "Tarrow", page area 560 x 500; overlay exists hidden.
  std::string main_id;
  ASSERT_TRUE(wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); })) << app.err();
  const std::string geometry = run_command("xdotool getwindowgeometry " + main_id);
  EXPECT_NE(geometry.find("Geometry: 560x500"), std::string::npos) << geometry;
  EXPECT_TRUE(window_id("Tarrow Overlay").empty());
  EXPECT_FALSE(run_command("xdotool search --name '^Tarrow Overlay$'").empty());

  // The page renders on the #0d1322 background: a screenshot a person can open,
  // taken once the page has painted its text.
  ASSERT_TRUE(wait_for_page_paint(main_id, "e2e-main.png")) << "the page never painted";
  const fs::path shot = kBuild / "e2e-main.png";
  // The page's dark background (#0d1322 under a faint gradient), not a white
  // unpainted view: each channel of a bottom-corner pixel within a few steps.
  const std::string corner =
      run_command("convert " + shot.string() + " -crop 1x1+3+495 -format '%[hex:p{0,0}]' info:");
  ASSERT_GE(corner.size(), 6u) << corner;
  const int expected[3] = {0x0d, 0x13, 0x22};
  for (int c = 0; c < 3; ++c) {
    const int value = std::stoi(corner.substr(static_cast<std::size_t>(c) * 2, 2), nullptr, 16);
    EXPECT_LE(std::abs(value - expected[c]), 8) << corner;
  }

  EXPECT_EQ(app.err().find("Failed to register global shortcut"), std::string::npos) << app.err();

  // The game chips, further down.
  screenshot_after_scrolling(main_id, 7, "e2e-main-games.png");

  // Through the real web view: the page's sign-in button (the second control
  // in the focus order, after the hotkey's "Change") logs through debug_log.
  run_command("xdotool windowactivate --sync " + main_id + " 2>/dev/null; xdotool windowfocus --sync " + main_id +
              "; xdotool key --window " + main_id + " Tab Tab Return");
  EXPECT_TRUE(wait_for([&] {
    return app.out().find("[APP] Opening Tarrow sign-in URL: " + std::string(kWebsiteOrigin) +
                          "/sign-in?redirect_url="
                          "%2Ftools%2Fsts2%2Freward-card-helper%3Ftarrow_app%3D1&tarrow_app=1&app_callback="
                          "http%3A%2F%2F127.0.0.1%3A48721%2Fauth%2Fcallback\n") != std::string::npos;
  })) << app.out();

  // The status boxes below the fold: the game poll's answer and the outcome.
  screenshot_after_scrolling(main_id, 3, "e2e-main-status.png");
}

TEST_F(AppE2E, HotkeyWithNoGameBringsMainToTheFront) {
  AppUnderTest app;
  app.start(display());
  std::string main_id;
  ASSERT_TRUE(wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); })) << app.err();
  // The setup step has registered the hotkey.
  ASSERT_TRUE(wait_for(hotkey_held_by_another_client)) << app.out() << app.err();
  run_command("xdotool windowunmap --sync " + main_id);
  ASSERT_TRUE(wait_for([&] { return window_id("Tarrow").empty(); }));
  run_command("xdotool key ctrl+shift+e");
  EXPECT_TRUE(wait_for([&] { return !window_id("Tarrow").empty(); }, 10s)) << app.err();
}

TEST_F(AppE2E, HotkeyWhileAGameRunsOpensTheSiteWindow) {
  // A process named like a game: a copy of sleep.
  TempDir games;
  for (const char* game : {"slaythespire2", "leagueclient"}) {
    AppUnderTest app;
    fs::copy_file("/bin/sleep", games.path() / game, fs::copy_options::overwrite_existing);
    Process fake("exec " + (games.path() / game).string() + " 600");
    app.start(display());
    ASSERT_TRUE(wait_for([&] { return !window_id("Tarrow").empty(); })) << app.err();
    // The start-up scan saw the game; the hotkey is registered and the reader
    // answers.
    ASSERT_TRUE(wait_for(hotkey_held_by_another_client)) << game << app.out() << app.err();
    ASSERT_TRUE(wait_for(reader_answers)) << game << app.out() << app.err();
    run_command("xdotool key ctrl+shift+e");
    std::string site_id;
    EXPECT_TRUE(wait_for([&] { return !(site_id = window_id("MoorHaven")).empty(); }, 15s))
        << game << app.out() << app.err();
    if (!site_id.empty()) {
      const std::string geometry = run_command("xdotool getwindowgeometry " + site_id);
      EXPECT_NE(geometry.find("Geometry: 1400x900"), std::string::npos) << geometry;
    }
    if (std::string(game) == "slaythespire2") {
      EXPECT_TRUE(wait_for([&] { return app.out().find("Tarrow import triggered successfully.\n") !=
                                        std::string::npos; }))
          << app.out() << app.err();
      // The website can now fetch the pending import once.
      const std::string first = bridge_request("GET /site/get-import HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_NE(first.find("\"deck\":["), std::string::npos) << first;
      const std::string second = bridge_request("GET /site/get-import HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_TRUE(second.ends_with("\r\n\r\nnull")) << second;
    }
    app.process().stop();
  }
}

TEST_F(AppE2E, UnconvertibleStoredSettingIsKeptWhileTheFallbackWorks) {
  AppUnderTest app;
  testing::write_file(app.data() / "hotkey.json", R"({"modifiers":["Control"],"code":"Numpad1"})");
  app.start(display());
  std::string main_id;
  ASSERT_TRUE(wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); })) << app.err();
  // The setup step has registered the hotkey.
  ASSERT_TRUE(wait_for(hotkey_held_by_another_client)) << app.out() << app.err();
  run_command("xdotool windowunmap --sync " + main_id);
  run_command("xdotool key ctrl+shift+e");
  EXPECT_TRUE(wait_for([&] { return !window_id("Tarrow").empty(); }, 10s))
      << app.out() << app.err() << run_command("xdotool search --onlyvisible --name . getwindowname %@");
  EXPECT_EQ(app.err().find("shortcut"), std::string::npos) << app.err();
  // The stored file is left as it was.
  EXPECT_EQ(read_file(app.data() / "hotkey.json"), R"({"modifiers":["Control"],"code":"Numpad1"})");
}

TEST_F(AppE2E, AShortcutHeldByAnotherClientIsReported) {
  // Another X client grabs Control+Shift+E first, with every lock modifier.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const KeyCode e = XKeysymToKeycode(x, XK_e);
  for (unsigned locks : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
    XGrabKey(x, e, ControlMask | ShiftMask | locks, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  }
  XSync(x, False);

  AppUnderTest app;
  app.start(display());
  EXPECT_TRUE(wait_for([&] {
    return app.err().find("Failed to register global shortcut: Failed to register shortcut: ") != std::string::npos;
  })) << app.err();
  EXPECT_TRUE(wait_for([&] {
    return read_file(app.data() / "logs/tarrow.log").find("] Global shortcut registration failed: Failed to register "
                                                          "shortcut: ") != std::string::npos;
  }));
  XCloseDisplay(x);
}

TEST_F(AppE2E, OverlayShownForAPicture) {
  // The import view in the real frameless 420 x 320 overlay window, with
  // Slay the Spire 2 flagged as running.
  TempDir home;
  Process overlay("exec " + (kBuild / "tests/e2e/overlay_window").string() + " >/dev/null 2>&1",
                  {{"HOME", home.path().string()}, {"DISPLAY", display()}});
  std::string id;
  ASSERT_TRUE(wait_for([&] { return !(id = window_id("Tarrow Overlay")).empty(); }));
  const std::string geometry = run_command("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 420x320"), std::string::npos) << geometry;
  // With the game running the view shows its pills and the import button:
  // about twice the light pixels of its "not running" text (0.065 to 0.032).
  EXPECT_TRUE(wait_for_page_paint(id, "e2e-overlay.png", 0.05)) << "the import view never showed the game running";
}


// The website's exchange, answering the page's origin across origins.
nlohmann::json exchange_route() {
  return {{"status", 200},
          {"headers",
           {{"Content-Type", "application/json"},
            {"Access-Control-Allow-Origin", "tarrow://localhost"},
            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
            {"Access-Control-Allow-Headers", "Content-Type"}}},
          {"body", R"({"user":{"email":"player@example.com","id":"u-1"}})"}};
}

std::string callback_request(const std::string& code) {
  return "GET /auth/callback?code=" + code +
         " HTTP/1.1\r\nHost: 127.0.0.1:48721\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n";
}

std::size_t count_posts(const std::vector<nlohmann::json>& requests) {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.value("method", "") == "POST" ? 1 : 0;
  return n;
}

TEST_F(AppE2E, SignInThatComesBackLongAfterTheMainPageLoadedFinishesThere) {
  testing::PrivateWeb web;
  ASSERT_EQ(web.error(), "");
  web.routes({{"/api/auth/tarrow/exchange", exchange_route()}});
  AppUnderTest app;
  app.start(display());
  std::string main_id;
  ASSERT_TRUE(wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); })) << app.err();
  ASSERT_TRUE(wait_for_page_paint(main_id, "e2e-main.png")) << "the page never painted";
  // The user takes longer to sign in than the page polls for the code after
  // its load (ten polls, 500 ms apart): the browser comes back 30 s later.
  std::this_thread::sleep_for(30s);
  const std::string reply = bridge_request(callback_request("code-after-30s"));
  ASSERT_TRUE(reply.ends_with("\r\n\r\nAuth success. You can close this tab.")) << reply;

  EXPECT_TRUE(wait_for([&] { return app.out().find("[APP] Tarrow signed in:\n") != std::string::npos; }))
      << app.out() << app.err();
  const auto exchanges = web.requests_to("/api/auth/tarrow/exchange");
  EXPECT_EQ(count_posts(exchanges), 1U) << ::testing::PrintToString(exchanges);
  for (const auto& r : exchanges) {
    if (r["method"] == "POST") {
      EXPECT_EQ(r["body"], R"({"code":"code-after-30s"})");
    }
  }
  // The page heard of the code; no poll found it.
  EXPECT_EQ(app.out().find("[APP] Polled auth code:"), std::string::npos) << app.out();
  // A picture of the signed-in main view, in front of the site window.
  run_command("xdotool windowraise " + main_id);
  EXPECT_TRUE(wait_for_page_paint(main_id, "e2e-main-signed-in.png"));
}

TEST_F(AppE2E, TheWebsitesCookiesOutlastARestart) {
  testing::PrivateWeb web;
  ASSERT_EQ(web.error(), "");
  web.routes({{"/tarrow/webview-auth",
               {{"status", 200},
                {"headers", {{"Content-Type", "text/html"}, {"Set-Cookie", "session=kept; Max-Age=86400; Path=/; Secure"}}},
                {"body", "<!doctype html><title>signed in</title>"}}}});
  AppUnderTest first;
  first.start(display());
  ASSERT_TRUE(wait_for([&] { return first.out().find("Tarrow bridge listening") != std::string::npos; })) << first.err();
  ASSERT_TRUE(bridge_request(callback_request("one")).ends_with("Auth success. You can close this tab."));
  ASSERT_TRUE(wait_for([&] { return !web.requests_to("/tarrow/webview-auth").empty(); })) << first.out() << first.err();
  // The session ends the way a desktop log-out ends it.
  first.process().signal(SIGTERM);
  ASSERT_EQ(first.process().wait_exit(60s), 0);

  AppUnderTest second(first, true);
  second.start(display());
  ASSERT_TRUE(wait_for([&] { return second.out().find("Tarrow bridge listening") != std::string::npos; }))
      << second.err();
  ASSERT_TRUE(bridge_request(callback_request("two")).ends_with("Auth success. You can close this tab."));
  ASSERT_TRUE(wait_for([&] { return web.requests_to("/tarrow/webview-auth").size() == 2; })) << second.err();
  const auto seen = web.requests_to("/tarrow/webview-auth");
  EXPECT_EQ(seen[0]["headers"].value("Cookie", ""), "");
  EXPECT_EQ(seen[1]["headers"].value("Cookie", ""), "session=kept") << ::testing::PrintToString(seen);
}

TEST(AppNoDisplay, FailedShellBuildWritesTheCrashLogAndExitsWithZero) {
  AppUnderTest app;
  testing::write_file(app.res() / "tarrow-crash.log", "an older report that is longer than the new one........");
  Process p("exec " + (app.res() / "tarrow").string() + " >/dev/null 2>" + (app.res() / "err.txt").string(),
            {{"HOME", app.home().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(p.wait(), 0);
  const std::string err = read_file(app.res() / "err.txt");
  EXPECT_TRUE(err.starts_with("error while running the desktop shell: ")) << err;
  const std::string crash = read_file(app.res() / "tarrow-crash.log");
  ASSERT_NE(crash.find('\n'), std::string::npos);
  EXPECT_EQ(err, "error while running the desktop shell: " + crash.substr(0, crash.find('\n')) + "\n");
  EXPECT_NE(crash.back(), '\n');
  EXPECT_EQ(crash.find("older report"), std::string::npos);
}

}  // namespace
}  // namespace tarrow
