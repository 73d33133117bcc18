// End to end on a Wayland session: a real compositor (weston with its headless
// backend) with Xwayland beside it, as most Linux desktops run them, and the
// real executable started with that session's variables.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.hpp"
#include "shell_gtk/private_x.hpp"

namespace tarrow {
namespace {

using namespace e2e;
using shell::gtk_test::Keyboard;

// Keys by position (evdev code + 8), as a person's fingers press them.
constexpr unsigned kControlL = 37;
constexpr unsigned kShiftL = 50;
constexpr unsigned kKeyE = 26;

constexpr const char* kSocket = "tarrow-wayland";

// weston, headless, with Xwayland, in a runtime directory of its own.
class Weston {
 public:
  Weston() {
    fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
    process_.emplace("exec weston --backend=headless-backend.so --xwayland --idle-time=0 --socket=" +
                         std::string(kSocket) + " --log=" + (runtime_ / "weston.log").string() + " >" +
                         (runtime_ / "weston.out").string() + " 2>&1",
                     Env{{"XDG_RUNTIME_DIR", runtime_.path().string()},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}});
    // Up once its socket is there and its log names the X display that it
    // listens on for Xwayland (which it starts at the first X client).
    wait_for([&] { return process_->exited() || (fs::exists(runtime_ / kSocket) && !x_display().empty()); });
  }

  // Ended by a signal that it handles, so that it takes Xwayland down with it
  // and removes the X display's lock file and socket.
  ~Weston() {
    process_->signal(SIGTERM);
    wait_for([&] { return process_->exited(); });
  }
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  bool running() { return !process_->exited() && fs::exists(runtime_ / kSocket); }
  std::string x_display() const {
    std::smatch m;
    const std::string log = read_file(runtime_ / "weston.log");
    return std::regex_search(log, m, std::regex("xserver listening on display (:[0-9]+)")) ? m[1].str() : "";
  }
  std::string report() const {
    return read_file(runtime_ / "weston.log") + read_file(runtime_ / "weston.out");
  }
  // The session's variables for a client; `x_display` is DISPLAY (none: unset).
  Env session(std::optional<std::string> x_display) const {
    return {
        {"XDG_RUNTIME_DIR", runtime_.path().string()}, {"WAYLAND_DISPLAY", kSocket}, {"DISPLAY", x_display}};
  }

 private:
  TempDir runtime_;
  std::optional<Process> process_;
};

// An X display number that no server holds, nor any socket on this machine.
std::string unused_x_display() {
  for (int n = 90;; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock"))
      return ":" + number;
  }
}

class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_DATA_HOME");
    if (!weston_.running()) GTEST_SKIP() << "weston cannot start on this machine:\n" << weston_.report();
    ASSERT_FALSE(weston_.x_display().empty()) << "weston runs but has no Xwayland:\n" << weston_.report();
    // The test's own looks at windows and its key presses go to Xwayland.
    if (const char* d = std::getenv("DISPLAY")) previous_display_ = d;
    ::setenv("DISPLAY", weston_.x_display().c_str(), 1);
  }
  void TearDown() override {
    if (previous_display_) {
      ::setenv("DISPLAY", previous_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  // Ends the application as a desktop log-out does; its exit code.
  static int end(AppUnderTest& app) {
    app.process().signal(SIGTERM);
    if (!wait_for([&] { return app.process().exited(); })) return -1;
    return app.process().wait();
  }

  Weston weston_;
  std::optional<std::string> previous_display_;
};

// A game stand-in runs, so that the press has one outcome whatever else runs
// on the machine: the import into the site window.
TEST_F(WaylandSession, WithXwaylandTheWindowsThePageAndTheHotkeyWorkThroughX11) {
  TempDir games;
  fs::copy_file("/bin/sleep", games.path() / "slaythespire2");
  Process game("exec " + (games.path() / "slaythespire2").string() + " 600");
  AppUnderTest app;
  GrabWatch grabs(weston_.x_display());
  ASSERT_EQ(grabs.error(), "");
  app.start_with_env(weston_.session(weston_.x_display()));

  // Both windows are X windows on Xwayland: main shown at 560 x 500, the
  // overlay there but hidden; the page paints into main.
  std::string main_id;
  ASSERT_TRUE(wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); })) << app.out() << app.err();
  const std::string geometry = run_command("xdotool getwindowgeometry " + main_id);
  EXPECT_NE(geometry.find("Geometry: 560x500"), std::string::npos) << geometry;
  EXPECT_TRUE(window_id("Tarrow Overlay").empty());
  EXPECT_FALSE(run_command("xdotool search --name '^Tarrow Overlay$'").empty());
  EXPECT_TRUE(wait_for_page_paint(main_id, "e2e-xwayland-main.png")) << "the page never painted";

  // The setup step has registered the hotkey on Xwayland.
  ASSERT_TRUE(wait_for_hotkey_grab(grabs)) << app.out() << app.err();
  EXPECT_EQ(app.err().find("Failed to register global shortcut"), std::string::npos) << app.err();
  ASSERT_TRUE(wait_for(reader_answers)) << app.out() << app.err();

  // One press: the site window opens at 1400 x 900 on Xwayland with the import.
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok()) << "no XTest on Xwayland";
  keyboard.press({kControlL, kShiftL}, kKeyE);
  const std::string done = "Tarrow import triggered successfully.\n";
  std::string site_id;
  EXPECT_TRUE(wait_for([&] { return !(site_id = window_id("MoorHaven")).empty(); }))
      << app.out() << app.err();
  if (!site_id.empty()) {
    const std::string site_geometry = run_command("xdotool getwindowgeometry " + site_id);
    EXPECT_NE(site_geometry.find("Geometry: 1400x900"), std::string::npos) << site_geometry;
  }
  ASSERT_TRUE(wait_for([&] { return app.out().find(done) != std::string::npos; })) << app.out() << app.err();
  const std::string import = bridge_request("GET /site/get-import HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(import.find("\"deck\":["), std::string::npos) << import;

  // The press acted once: by the end, anything else it set off has run.
  EXPECT_EQ(end(app), 0) << app.err();
  const std::string out = app.out();
  EXPECT_EQ(out.find(done), out.rfind(done)) << out;
}

// Without a reachable X display the application runs on Wayland, and the
// hotkey's registration says why it cannot be.
TEST_F(WaylandSession, WithoutAnXDisplayItRunsOnWaylandAndSaysTheHotkeyIsUnavailable) {
  const struct {
    const char* name;
    std::optional<std::string> display;
  } cases[] = {
      {"DISPLAY unset", std::nullopt},
      {"DISPLAY naming no server", unused_x_display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppUnderTest app;
    app.start_with_env(weston_.session(c.display));
    EXPECT_TRUE(wait_for([&] {
      return app.err().find(
                 "Failed to register global shortcut: Failed to register shortcut: global shortcuts are "
                 "unavailable: not running on X11\n") != std::string::npos;
    })) << app.out()
        << app.err();
    ASSERT_TRUE(wait_for([&] {
      return app.out().find("Tarrow bridge listening on 127.0.0.1:48721\n") != std::string::npos;
    })) << app.out()
        << app.err();
    const std::string reply = bridge_request("POST /site/ping HTTP/1.1\r\nHost: 127.0.0.1:48721\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // Its windows are on the compositor, not on Xwayland.
    EXPECT_TRUE(window_id("Tarrow").empty());
    EXPECT_FALSE(app.process().exited()) << app.err();
    EXPECT_EQ(end(app), 0) << app.err();
  }
}

}  // namespace
}  // namespace tarrow
