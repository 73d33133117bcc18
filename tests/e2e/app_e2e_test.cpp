// End to end: the real executable in a temporary resource directory (with the
// stand-in reader installed as Quillon.exe), a temporary HOME, a real display
// (Xvfb), real sockets and real key presses.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <expected>
#include <fstream>
#include <optional>
#include <sstream>

#include "e2e/harness.hpp"
#include "hotkey/hotkey_handler.hpp"
#include "shell_gtk/private_x.hpp"
#include "support/private_web.hpp"
#include "support/read_only_folder.hpp"
#include "support/special_files.hpp"

namespace tarrow {
namespace {

using namespace e2e;

// Scrolls the window's page down by `clicks` wheel steps and takes a picture
// once the page has come to rest.
void screenshot_after_scrolling(const std::string& id, int clicks, const std::string& name) {
  for (int i = 0; i < clicks; ++i) run_command("xdotool mousemove --window " + id + " 280 250 click 5");
  EXPECT_TRUE(wait_until_at_rest(id, name)) << name;
  EXPECT_GT(bright_share(kBuild / name), 0.01) << name;
}

// The hotkey recorder's text while it records ("Press your shortcut…" in
// #b9ceff), at every step of its pulse between full and 60 % opacity over the
// dark page: a light blue that no idle control of the page shows (a focus
// ring is a darker, more saturated blue).
bool recording_text(int r, int g, int b) { return b >= 150 && b - r >= 40 && r >= 90 && g >= r; }
// The recorder's text covers some 800 to 1,000 such pixels.
constexpr std::size_t kRecordingTextPixels = 300;

// Keys by place (X keycodes), the same on every layout the tests use.
constexpr unsigned kTab = 23, kReturn = 36, kControlL = 37, kShiftL = 50;

// Starts the page's hotkey recorder from its "Change" button, which has the
// focus, and presses the keys (modifiers held, then the last key) once the
// recorder shows that it records. `picture` names the pictures it takes.
::testing::AssertionResult record_keys(shell::gtk_test::Keyboard& keyboard, const std::string& main_id,
                                       std::initializer_list<unsigned> modifiers, unsigned key,
                                       const std::string& picture) {
  if (!wait_until_at_rest(main_id, picture))
    return ::testing::AssertionFailure() << "the page never came to rest";
  const std::size_t idle = count_pixels(kBuild / picture, recording_text);
  keyboard.press({}, kReturn);
  // Recording has started once the recorder's box shows "Press your
  // shortcut…" in its own colour: a focus ring or a repaint alone does not
  // count.
  if (!wait_for([&] {
        return count_pixels(capture(main_id, picture), recording_text) >= idle + kRecordingTextPixels;
      }))
    return ::testing::AssertionFailure() << "the recorder never showed that it records";
  keyboard.press(modifiers, key);
  return ::testing::AssertionSuccess();
}

// Starts the application on `display_name` and waits until its main window
// shows, naming it in `main_id`, and the setup step holds the hotkey (seen
// through `grabs`).
::testing::AssertionResult start_until_the_hotkey_is_held(AppUnderTest& app, const GrabWatch& grabs,
                                                          const std::string& display_name,
                                                          std::string& main_id) {
  app.start(display_name);
  if (!wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); }))
    return ::testing::AssertionFailure() << "the main window never showed: " << app.err();
  if (!wait_for_hotkey_grab(grabs))
    return ::testing::AssertionFailure()
           << "the setup step never took the hotkey: " << app.out() << app.err();
  return ::testing::AssertionSuccess();
}

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display().empty()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ::unsetenv("XDG_DATA_HOME");
    // The application of an earlier test lets go of its key grab once the X
    // server has seen it end, which may come after that test.
    ASSERT_TRUE(wait_for([] { return !hotkey_held_by_another_client(); }));
  }
};

TEST_F(AppE2E, StartsShowsMainAndServesTheBridge) {
  AppUnderTest app;
  app.start(display());
  ASSERT_TRUE(wait_for([&] {
    return app.out().find("Tarrow bridge listening on 127.0.0.1:48721\n") != std::string::npos;
  })) << app.out()
      << app.err();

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
  run_command("xdotool windowactivate --sync " + main_id + " 2>/dev/null; xdotool windowfocus --sync " +
              main_id + "; xdotool key --window " + main_id + " Tab Tab Return");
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
  GrabWatch grabs(display());
  ASSERT_EQ(grabs.error(), "");
  std::string main_id;
  ASSERT_TRUE(start_until_the_hotkey_is_held(app, grabs, display(), main_id));
  run_command("xdotool windowunmap --sync " + main_id);
  ASSERT_TRUE(wait_for([&] { return window_id("Tarrow").empty(); }));
  run_command("xdotool key ctrl+shift+e");
  EXPECT_TRUE(wait_for([&] { return !window_id("Tarrow").empty(); })) << app.err();
}

TEST_F(AppE2E, HotkeyWhileAGameRunsOpensTheSiteWindow) {
  // A process named like a game: a copy of sleep.
  TempDir games;
  for (const char* game : {"slaythespire2", "leagueclient"}) {
    AppUnderTest app;
    fs::copy_file("/bin/sleep", games.path() / game, fs::copy_options::overwrite_existing);
    Process fake("exec " + (games.path() / game).string() + " 600");
    GrabWatch grabs(display());
    ASSERT_EQ(grabs.error(), "");
    app.start(display());
    ASSERT_TRUE(wait_for([&] { return !window_id("Tarrow").empty(); })) << app.err();
    // The start-up scan saw the game; the hotkey is registered and the reader
    // answers.
    ASSERT_TRUE(wait_for_hotkey_grab(grabs)) << game << app.out() << app.err();
    ASSERT_TRUE(wait_for(reader_answers)) << game << app.out() << app.err();
    run_command("xdotool key ctrl+shift+e");
    std::string site_id;
    EXPECT_TRUE(wait_for([&] { return !(site_id = window_id("MoorHaven")).empty(); }))
        << game << app.out() << app.err();
    if (!site_id.empty()) {
      const std::string geometry = run_command("xdotool getwindowgeometry " + site_id);
      EXPECT_NE(geometry.find("Geometry: 1400x900"), std::string::npos) << geometry;
    }
    if (std::string(game) == "slaythespire2") {
      EXPECT_TRUE(wait_for([&] {
        return app.out().find("Tarrow import triggered successfully.\n") != std::string::npos;
      })) << app.out()
          << app.err();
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
  GrabWatch grabs(display());
  ASSERT_EQ(grabs.error(), "");
  std::string main_id;
  ASSERT_TRUE(start_until_the_hotkey_is_held(app, grabs, display(), main_id));
  run_command("xdotool windowunmap --sync " + main_id);
  run_command("xdotool key ctrl+shift+e");
  EXPECT_TRUE(wait_for([&] { return !window_id("Tarrow").empty(); }))
      << app.out() << app.err() << run_command("xdotool search --onlyvisible --name . getwindowname %@");
  EXPECT_EQ(app.err().find("shortcut"), std::string::npos) << app.err();
  // The stored file is left as it was.
  EXPECT_EQ(read_file(app.data() / "hotkey.json"), R"({"modifiers":["Control"],"code":"Numpad1"})");
}

TEST_F(AppE2E, AHotkeyFileThatIsAFifoReadsAsUnreadableAndStartUpGoesOn) {
  AppUnderTest app;
  fs::create_directories(app.data());
  ASSERT_EQ(::mkfifo((app.data() / "hotkey.json").c_str(), 0600), 0);
  GrabWatch grabs(display());
  ASSERT_EQ(grabs.error(), "");
  app.start(display());
  // The setup step ran to its end: the default hotkey is held, and the page
  // painted.
  EXPECT_TRUE(wait_for_hotkey_grab(grabs)) << app.out() << app.err();
  std::string main_id;
  ASSERT_TRUE(wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); })) << app.err();
  EXPECT_TRUE(wait_for_page_paint(main_id, "e2e-fifo.png"));
  EXPECT_EQ(app.err(), "");
  EXPECT_TRUE(fs::is_fifo(app.data() / "hotkey.json"));
  fs::remove(kBuild / "e2e-fifo.png");
}

TEST_F(AppE2E, AShortcutHeldByAnotherClientIsReported) {
  // Another X client grabs Control+Shift+E first, with every lock modifier.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const KeyCode e = XKeysymToKeycode(x, XK_e);
  for (unsigned locks : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
    XGrabKey(x, e, ControlMask | ShiftMask | locks, DefaultRootWindow(x), False, GrabModeAsync,
             GrabModeAsync);
  }
  XSync(x, False);

  AppUnderTest app;
  app.start(display());
  EXPECT_TRUE(wait_for([&] {
    return app.err().find("Failed to register global shortcut: Failed to register shortcut: ") !=
           std::string::npos;
  })) << app.err();
  EXPECT_TRUE(wait_for([&] {
    return read_file(app.data() / "logs/tarrow.log")
               .find(
                   "] Global shortcut registration failed: Failed to register "
                   "shortcut: ") != std::string::npos;
  }));
  XCloseDisplay(x);
}

TEST_F(AppE2E, OverlayShownForAPicture) {
  // The import view in the real frameless 420 x 320 overlay window, with
  // Slay the Spire 2 flagged as running.
  TempDir home;
  const fs::path log = home.path() / "overlay.log";  // what the program says, shown on a failure
  Process overlay("exec " + (kBuild / "tests/e2e/overlay_window").string() + " >" + log.string() + " 2>&1",
                  {{"HOME", home.path().string()}, {"DISPLAY", display()}});
  std::string id;
  ASSERT_TRUE(wait_for([&] { return !(id = window_id("Tarrow Overlay")).empty(); }))
      << "the overlay program said: " << read_file(log)
      << "; the display shows: " << run_command("xdotool search --name . getwindowname %@ 2>&1");
  const std::string geometry = run_command("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 420x320"), std::string::npos) << geometry;
  // With the game running the view shows its pills and the import button:
  // about twice the light pixels of its "not running" text (0.065 to 0.032).
  EXPECT_TRUE(wait_for_page_paint(id, "e2e-overlay.png", 0.05))
      << "the import view never showed the game running";
}

// The application's web-engine processes: its children named WebKit...
std::vector<pid_t> engine_children(pid_t parent) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != parent) continue;
    if (stat.compare(open + 1, 6, "WebKit") == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Whether the process has not ended yet (a zombie has).
bool still_running(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The signal bits of one line of /proc/<pid>/status ("SigIgn", "SigCgt").
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

bool bridge_port_free() { return platform::TcpListener::bind("127.0.0.1", kBridgePort).has_value(); }

TEST_F(AppE2E, AtTheEndThePortAndTheGrabGoBeforeTheWaitForAStoppedWebProcess) {
  AppUnderTest app;
  GrabWatch grabs(display());
  ASSERT_EQ(grabs.error(), "");
  app.start(display());
  ASSERT_TRUE(wait_for([&] { return app.out().find("Tarrow bridge listening on") != std::string::npos; }))
      << app.err();
  ASSERT_TRUE(wait_for_hotkey_grab(grabs)) << app.err();
  std::vector<pid_t> engine;
  ASSERT_TRUE(wait_for([&] { return !(engine = engine_children(app.process().pid())).empty(); }));
  // A web process that does not answer: the end of the process waits for it
  // as long as it may.
  for (const pid_t pid : engine) ::kill(pid, SIGSTOP);

  ::kill(app.process().pid(), SIGTERM);
  // Another start could take the port and another client the key while the
  // application still waits.
  EXPECT_TRUE(wait_for([] { return bridge_port_free() && !hotkey_held_by_another_client(); }, 30s));
  EXPECT_TRUE(still_running(app.process().pid()))
      << "the application ended before the port and the grab went";

  // A second signal ends the wait at once, and nothing complains of it.
  ::kill(app.process().pid(), SIGTERM);
  EXPECT_EQ(app.process().wait(), 0);
  EXPECT_EQ(app.err().find("CRITICAL"), std::string::npos) << app.err();
  for (const pid_t pid : engine) ::kill(pid, SIGKILL);
}

class AppE2EEarlySignal : public AppE2E, public ::testing::WithParamInterface<int> {};

TEST_P(AppE2EEarlySignal, EndsTheApplicationWithZero) {
  AppUnderTest app;
  app.start(display());
  const pid_t pid = app.process().pid();
  // As soon as the application's own code runs (it ignores SIGPIPE first
  // thing), long before its event loop does.
  ASSERT_TRUE(wait_for([&] { return (signal_mask(pid, "SigIgn") >> (SIGPIPE - 1) & 1) != 0; }, 60s));
  ::kill(pid, GetParam());
  EXPECT_EQ(app.process().wait(), 0) << app.err();
  EXPECT_EQ(app.err().find("CRITICAL"), std::string::npos) << app.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, AppE2EEarlySignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Terminate" : "Interrupt"; });

// The hotkey recorder of the real page, keys pressed by keycode on X servers
// with the German and the French layout: what the recorder saves is what
// then fires, for the Win key and for AltGr, which counts as Alt.
TEST(AppRecorder, RecordsTheWinKeyAndAltGrAsTheyThenFire) {
  using shell::gtk_test::Keyboard;
  using shell::gtk_test::PrivateXServer;
  constexpr unsigned kSuperL = 133, kAltGr = 108;
  constexpr unsigned kSlash = 61, kE = 26;  // by place: "-" and "e" on both layouts
  for (const char* layout : {"de", "fr"}) {
    PrivateXServer server(layout);
    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ok()) << layout;
    ASSERT_EQ(keyboard.symbol(kAltGr), static_cast<KeySym>(XK_ISO_Level3_Shift)) << layout;
    AppUnderTest app;
    GrabWatch grabs(server.display());
    ASSERT_EQ(grabs.error(), "");
    std::string main_id;
    ASSERT_TRUE(start_until_the_hotkey_is_held(app, grabs, server.display(), main_id));
    ASSERT_TRUE(wait_for_page_paint(main_id, "e2e-recorder.png"));
    run_command("xdotool windowfocus --sync " + main_id);
    // The "Change" button is the first control of the page; it keeps the
    // focus while the recorder runs and after.
    keyboard.press({}, kTab);

    // Records the keys (modifiers held, then the last key) with the recorder,
    // started from the button, and waits until the new setting is saved and
    // its shortcut held.
    const auto record = [&](std::initializer_list<unsigned> modifiers, unsigned key, const std::string& saved,
                            unsigned x_modifiers, const std::string& picture) {
      SCOPED_TRACE(layout);
      ASSERT_TRUE(record_keys(keyboard, main_id, modifiers, key, picture));
      EXPECT_TRUE(wait_for([&] { return read_file(app.data() / "hotkey.json") == saved; }))
          << layout << ": " << read_file(app.data() / "hotkey.json") << app.out() << app.err();
      EXPECT_TRUE(wait_for_grab(grabs, key, x_modifiers)) << layout << app.err();
    };
    // Whether pressing the keys brings the hidden main window back. The
    // application ignores a press that comes less than its debounce interval
    // after the last one it acted on; that one acted before the window was
    // seen again, so each press waits out the interval from that moment.
    std::optional<std::chrono::steady_clock::time_point> last_acted;
    const auto fires = [&](std::initializer_list<unsigned> modifiers, unsigned key) {
      run_command("xdotool windowunmap --sync " + main_id);
      if (!wait_for([&] { return window_id("Tarrow").empty(); })) return false;
      if (last_acted) std::this_thread::sleep_until(*last_acted + hotkey::kHotkeyDebounce);
      keyboard.press(modifiers, key);
      const bool shown = wait_for([&] { return !window_id("Tarrow").empty(); });
      if (!shown) return false;
      last_acted = std::chrono::steady_clock::now();
      run_command("xdotool windowfocus --sync " + main_id);
      return true;
    };

    record({kSuperL}, kSlash, "{\n  \"modifiers\": [\n    \"Meta\"\n  ],\n  \"code\": \"Slash\"\n}", Mod4Mask,
           "e2e-recorder.png");
    EXPECT_TRUE(fires({kSuperL}, kSlash)) << layout;
    record({kControlL, kAltGr}, kE,
           "{\n  \"modifiers\": [\n    \"Control\",\n    \"Alt\"\n  ],\n  \"code\": \"KeyE\"\n}",
           ControlMask | Mod1Mask, "e2e-recorder.png");
    EXPECT_TRUE(fires({kControlL, kAltGr}, kE)) << layout;
    app.process().stop();
  }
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
  testing::PrivateWeb web(nlohmann::json{{"/api/auth/tarrow/exchange", exchange_route()}});
  ASSERT_EQ(web.error(), "");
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
  // A picture of the signed-in main view, in front of the site window,
  // scrolled to the account section, which names the signed-in user.
  run_command("xdotool windowraise " + main_id);
  ASSERT_TRUE(wait_for_page_paint(main_id, "e2e-main-signed-in.png"));
  screenshot_after_scrolling(main_id, 11, "e2e-main-signed-in.png");
}

// The website's page that the sign-in callback opens: it sets the session
// cookie.
nlohmann::json signed_in_page() {
  return {{"status", 200},
          {"headers",
           {{"Content-Type", "text/html"}, {"Set-Cookie", "session=kept; Max-Age=86400; Path=/; Secure"}}},
          {"body", "<!doctype html><title>signed in</title>"}};
}

TEST_F(AppE2E, TheWebsitesCookiesOutlastARestart) {
  testing::PrivateWeb web(nlohmann::json{{"/tarrow/webview-auth", signed_in_page()}});
  ASSERT_EQ(web.error(), "");
  AppUnderTest first;
  first.start(display());
  ASSERT_TRUE(wait_for([&] { return first.out().find("Tarrow bridge listening") != std::string::npos; }))
      << first.err();
  ASSERT_TRUE(bridge_request(callback_request("one")).ends_with("Auth success. You can close this tab."));
  ASSERT_TRUE(wait_for([&] { return !web.requests_to("/tarrow/webview-auth").empty(); }))
      << first.out() << first.err();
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

// --- The data folder holds the website's session: it is the user's alone

// A path's permission bits in octal (of a link itself, not its target), or
// "missing".
std::string mode_text(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:04o}", st.st_mode & 07777);
}

// Everything below `folder`.
std::vector<fs::path> entries_below(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  return entries;
}

// Every entry below `folder` with its mode, one a line, for a failure's
// message.
std::string modes_below(const fs::path& folder) {
  std::string text = mode_text(folder) + " " + folder.string() + "\n";
  for (const auto& entry : entries_below(folder)) text += mode_text(entry) + " " + entry.string() + "\n";
  return text;
}

// The numbers of the ordinary account `nobody`, if the machine has one.
std::optional<std::pair<uid_t, gid_t>> nobody_account() {
  const passwd* account = ::getpwnam("nobody");
  if (account == nullptr) return std::nullopt;
  return std::pair{account->pw_uid, account->pw_gid};
}

// Which of `paths` the ordinary account `nobody` reaches: it lists each
// folder with ls and reads each other file with cat, and the answer names
// those where that worked. `control` is a file that every account may read;
// when nobody cannot read it either, no ordinary account can be tried here,
// and the answer says why.
std::expected<std::vector<std::string>, std::string> reached_by_nobody(const fs::path& control,
                                                                       const std::vector<fs::path>& paths) {
  if (::geteuid() != 0) return std::unexpected("only root can run a command as another account");
  if (!nobody_account()) return std::unexpected("this machine has no account named nobody");
  // Each argument is "d:<folder>" or "f:<file>"; the script prints what it reached.
  constexpr const char* kScript =
      R"(for p; do case $p in d:*) ls -- "${p#d:}" >/dev/null 2>&1 && echo "${p#d:}";; )"
      R"(*) cat -- "${p#f:}" >/dev/null 2>&1 && echo "${p#f:}";; esac; done)";
  std::string command =
      "runuser -u nobody -- sh -c '" + std::string(kScript) + "' sh 'f:" + control.string() + "'";
  for (const auto& path : paths)
    command += (fs::is_directory(fs::symlink_status(path)) ? " 'd:" : " 'f:") + path.string() + "'";
  std::vector<std::string> reached;
  std::istringstream lines(run_command(command + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) reached.push_back(line);
  if (reached.empty() || reached.front() != control.string())
    return std::unexpected("the account nobody cannot read " + control.string() + ", a file open to all");
  reached.erase(reached.begin());
  return reached;
}

class AppE2EPrivateData : public AppE2E, public ::testing::WithParamInterface<mode_t> {};

// Under the usual umask, and under one that takes nothing away, a run that
// writes its log, stores a new hotkey and keeps the website's session cookie
// leaves the data folder and every folder the application made in it open to
// the user alone, and the files the application wrote readable by the user
// alone. The folder above, which all applications share, keeps its mode.
// Another account can list none of the folders there and read none of the
// files, the engine's cookie store included.
TEST_P(AppE2EPrivateData, TheSessionTheSettingsAndTheLogAreTheUsersAlone) {
  testing::PrivateWeb web(nlohmann::json{{"/tarrow/webview-auth", signed_in_page()}});
  ASSERT_EQ(web.error(), "");
  AppUnderTest app;
  app.set_umask(GetParam());
  // With no companion reader beside the executable the setup step writes a
  // line to the log.
  fs::remove(app.res() / "Quillon.exe");
  // The shared folder as a desktop has it, on a path that other accounts may
  // walk, and a file that they may read.
  const fs::path data = app.data(), shared = data.parent_path(), control = app.home() / "open-to-all";
  fs::create_directories(shared);
  testing::write_file(control, "anyone");
  for (const fs::path& open : {app.home().parent_path(), app.home(), app.home() / ".local", shared, control})
    fs::permissions(open, fs::is_directory(open) ? fs::perms(0755) : fs::perms(0644));
  GrabWatch grabs(display());
  ASSERT_EQ(grabs.error(), "");
  std::string main_id;
  ASSERT_TRUE(start_until_the_hotkey_is_held(app, grabs, display(), main_id));
  ASSERT_TRUE(wait_for_page_paint(main_id, "e2e-private-data.png"));

  // A new hotkey, Control+Shift+R, recorded on the page: the application
  // stores it.
  constexpr unsigned kR = 27;
  shell::gtk_test::Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  run_command("xdotool windowfocus --sync " + main_id);
  keyboard.press({}, kTab);
  ASSERT_TRUE(record_keys(keyboard, main_id, {kControlL, kShiftL}, kR, "e2e-private-data.png"));
  EXPECT_TRUE(wait_for([&] { return read_file(data / "hotkey.json").find("\"KeyR\"") != std::string::npos; }))
      << app.err();
  // The sign-in callback opens the site window, whose page sets the cookie.
  ASSERT_TRUE(bridge_request(callback_request("one")).ends_with("Auth success. You can close this tab."));
  ASSERT_TRUE(wait_for([&] { return !web.requests_to("/tarrow/webview-auth").empty(); })) << app.err();
  EXPECT_TRUE(wait_for([&] {
    return read_file(data / "logs/tarrow.log").find("] Reader server failed to start: ") != std::string::npos;
  })) << app.err();
  app.process().signal(SIGTERM);
  ASSERT_EQ(app.process().wait_exit(60s), 0) << app.err();
  fs::remove(kBuild / "e2e-private-data.png");

  // The session is on disk.
  EXPECT_NE(read_file(data / "webview/cookies.sqlite").find("session"), std::string::npos)
      << modes_below(data);
  for (const char* folder : {".", "logs", "webview", "webview/content-rules"})
    EXPECT_EQ(mode_text(data / folder), "0700") << folder << "\n" << modes_below(data);
  for (const char* file : {"hotkey.json", "logs/tarrow.log"})
    EXPECT_EQ(mode_text(data / file), "0600") << file << "\n" << modes_below(data);
  EXPECT_EQ(mode_text(shared), "0755");

  auto paths = entries_below(data);
  paths.insert(paths.begin(), data);
  const auto reached = reached_by_nobody(control, paths);
  if (!reached)
    GTEST_SKIP() << "the modes are as they should be; no other account was tried: " << reached.error();
  EXPECT_EQ(*reached, std::vector<std::string>{}) << modes_below(data);
}

INSTANTIATE_TEST_SUITE_P(Umasks, AppE2EPrivateData, ::testing::Values(mode_t{022}, mode_t{0}),
                         [](const auto& info) { return fmt::format("Umask{:03o}", info.param); });

// A folder below HOME that stands there before the application starts.
struct Folder {
  std::string at;
  mode_t mode;
  bool of_another_account = false;
};

// Where the data folder is looked for, and what stands there before.
struct DataHomeCase {
  std::string name;
  std::optional<std::string> data_home;  // XDG_DATA_HOME, below HOME
  std::vector<Folder> before;
  std::vector<std::pair<std::string, std::string>> after;  // modes below HOME after the run
};
void PrintTo(const DataHomeCase& c, std::ostream* os) { *os << c.name; }

const std::string kDataFolderName = "com.velmor.tarrow";

std::vector<DataHomeCase> data_home_cases() {
  const std::string usual = ".local/share/" + kDataFolderName;
  return {
      // Missing folders on the way are made for the user alone.
      {"NothingYet", {}, {}, {{".local", "0700"}, {".local/share", "0700"}, {usual, "0700"}}},
      // Folders that all applications share keep their modes.
      {"TheSharedFoldersExist",
       {},
       {{".local", 0711}, {".local/share", 0751}},
       {{".local", "0711"}, {".local/share", "0751"}, {usual, "0700"}}},
      {"AChosenDataHomeExists",
       "chosen",
       {{"chosen", 0751}},
       {{"chosen", "0751"}, {"chosen/" + kDataFolderName, "0700"}, {".local", "missing"}}},
      {"AChosenDataHomeIsMissing",
       "chosen/data",
       {},
       {{"chosen", "0700"}, {"chosen/data", "0700"}, {"chosen/data/" + kDataFolderName, "0700"}}},
      // A data folder of the user's own that others may enter is narrowed.
      {"AnOpenDataFolder",
       {},
       {{".local", 0755}, {".local/share", 0755}, {usual, 0755}},
       {{".local/share", "0755"}, {usual, "0700"}}},
      {"AnOpenDataFolderOfAnotherAccount",
       {},
       {{".local", 0755}, {".local/share", 0755}, {usual, 0755, true}},
       {{usual, "0755"}}},
  };
}

class AppE2EDataHome : public AppE2E, public ::testing::WithParamInterface<DataHomeCase> {};

TEST_P(AppE2EDataHome, TheDataFolderIsTheUsersAloneAndTheFoldersAboveKeepTheirModes) {
  const auto& c = GetParam();
  AppUnderTest app;
  fs::remove(app.res() / "Quillon.exe");
  for (const auto& folder : c.before) {
    const fs::path path = app.home() / folder.at;
    fs::create_directories(path);
    fs::permissions(path, static_cast<fs::perms>(folder.mode));
    if (folder.of_another_account) {
      const auto nobody = nobody_account();
      if (!nobody || ::chown(path.c_str(), nobody->first, nobody->second) != 0)
        GTEST_SKIP() << "this machine cannot hand a folder to another account";
    }
  }
  const fs::path data = c.data_home ? app.home() / *c.data_home / kDataFolderName
                                    : app.home() / ".local/share" / kDataFolderName;
  app.set_umask(022);
  Env env{{"DISPLAY", display()}};
  if (c.data_home) env.emplace_back("XDG_DATA_HOME", (app.home() / *c.data_home).string());
  app.start_with_env(env);
  // The log line of the setup step: the web view and the setup step have
  // both been at the data folder.
  EXPECT_TRUE(wait_for([&] {
    return read_file(data / "logs/tarrow.log").find("] Reader server failed to start: ") != std::string::npos;
  })) << app.err();
  app.process().signal(SIGTERM);
  ASSERT_EQ(app.process().wait_exit(60s), 0) << app.err();
  for (const auto& [at, mode] : c.after)
    EXPECT_EQ(mode_text(app.home() / at), mode) << at << "\n" << modes_below(app.home());
  for (const char* folder : {"logs", "webview"}) EXPECT_EQ(mode_text(data / folder), "0700") << folder;
}

INSTANTIATE_TEST_SUITE_P(Layouts, AppE2EDataHome, ::testing::ValuesIn(data_home_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(AppNoDisplay, FailedShellBuildWritesTheCrashLogAndExitsWithZero) {
  AppUnderTest app;
  testing::write_file(app.res() / "tarrow-crash.log",
                      "an older report that is longer than the new one........");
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

// --- Something other than a regular file where the application writes a file

using testing::names_in;
using testing::Special;
using testing::SpecialFile;

std::string kind_name(const ::testing::TestParamInfo<Special>& info) {
  return testing::special_name(info.param);
}

class AppE2ESpecialLog : public AppE2E, public ::testing::WithParamInterface<Special> {};

// With no companion reader beside the executable the setup step logs the
// failed start before it registers the hotkey: the log's path is reached at
// start-up. Whatever stands there, the line is dropped and the application
// goes on, serves and ends on SIGTERM.
TEST_P(AppE2ESpecialLog, TheApplicationRunsAndEndsOnSigterm) {
  AppUnderTest app;
  fs::remove(app.res() / "Quillon.exe");
  SpecialFile special(GetParam(), app.data() / "logs" / "tarrow.log");
  if (!special.made()) GTEST_SKIP() << "this machine cannot make one: " << special.why();
  const auto resources = names_in(app.res());
  GrabWatch grabs(display());
  ASSERT_EQ(grabs.error(), "");
  app.start(display());

  EXPECT_TRUE(wait_for([&] { return !window_id("Tarrow").empty(); })) << app.err();
  EXPECT_TRUE(wait_for([&] {
    return bridge_request("POST /site/ping HTTP/1.1\r\nHost: 127.0.0.1:48721\r\n\r\n")
        .ends_with("\r\n\r\nOK");
  })) << app.err();
  EXPECT_TRUE(wait_for([&] {
    return app.err().find("Failed to start reader server: Could not find bundled Quillon.exe.\n") !=
           std::string::npos;
  })) << app.err();
  // The setup step went past the log line to the hotkey.
  EXPECT_TRUE(wait_for_hotkey_grab(grabs)) << "the setup step stopped at the log line: " << app.err();

  app.process().signal(SIGTERM);
  const auto code = app.process().wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the application did not end within 60 s of SIGTERM: " << app.err();
  EXPECT_EQ(*code, 0) << app.err();

  EXPECT_TRUE(special.unchanged());
  EXPECT_EQ(names_in(app.data() / "logs"), special.own_names());
  EXPECT_EQ(names_in(app.data()), (std::vector<std::string>{"logs", "webview"}));
  EXPECT_EQ(names_in(app.res()), resources);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AppE2ESpecialLog, ::testing::ValuesIn(testing::kAllSpecials), kind_name);

class AppNoDisplaySpecialCrashLog : public ::testing::TestWithParam<Special> {};

// Whatever stands at the crash log's path, a failed shell build prints its
// line on standard error only and ends with 0.
TEST_P(AppNoDisplaySpecialCrashLog, OnlyTheLineIsPrintedAndTheApplicationEndsWithZero) {
  AppUnderTest app;
  SpecialFile special(GetParam(), app.res() / "tarrow-crash.log");
  if (!special.made()) GTEST_SKIP() << "this machine cannot make one: " << special.why();
  const auto resources = names_in(app.res());
  app.start_with_env({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});

  const auto code = app.process().wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the application did not end within 60 s: " << app.err();
  EXPECT_EQ(*code, 0);
  const std::string err = app.err();
  EXPECT_TRUE(err.starts_with("error while running the desktop shell: ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_TRUE(special.unchanged());
  EXPECT_EQ(names_in(app.res()), resources);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AppNoDisplaySpecialCrashLog, ::testing::ValuesIn(testing::kAllSpecials),
                         kind_name);

// Where the web view keeps its data: the cookie file, or the folder itself.
struct WebDataCase {
  std::string at;  // under the data folder
  Special kind;
};
void PrintTo(const WebDataCase& c, std::ostream* os) { *os << c.at << " " << testing::special_name(c.kind); }

std::vector<WebDataCase> web_data_cases() {
  std::vector<WebDataCase> cases;
  for (const Special kind : testing::kAllSpecials) {
    cases.push_back({"webview/cookies.sqlite", kind});
    // A folder is what belongs there.
    if (kind != Special::Folder) cases.push_back({"webview", kind});
  }
  return cases;
}

class AppE2ESpecialWebData : public AppE2E, public ::testing::WithParamInterface<WebDataCase> {};

// Runs the application to its end where the web view cannot keep its data
// on disk: the page still paints, the bridge answers, SIGTERM ends it with 0,
// and standard error says `said`, where the data is kept and why.
void expect_web_data_in_memory(AppUnderTest& app, const std::string& said) {
  app.start(display());

  std::string main_id;
  ASSERT_TRUE(wait_for([&] { return !(main_id = window_id("Tarrow")).empty(); })) << app.err();
  EXPECT_TRUE(wait_for_page_paint(main_id, "e2e-web-data.png")) << app.err();
  fs::remove(kBuild / "e2e-web-data.png");
  EXPECT_TRUE(wait_for([&] {
    return bridge_request("POST /site/ping HTTP/1.1\r\nHost: 127.0.0.1:48721\r\n\r\n")
        .ends_with("\r\n\r\nOK");
  })) << app.err();

  app.process().signal(SIGTERM);
  const auto code = app.process().wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the application did not end within 60 s of SIGTERM: " << app.err();
  EXPECT_EQ(*code, 0) << app.err();
  EXPECT_NE(app.err().find(said), std::string::npos) << app.err();
  // The engine never tried the path itself.
  EXPECT_EQ(app.err().find("Can't open"), std::string::npos) << app.err();
}

// The engine is not handed a cookie file or a data folder that is something
// else, and the thing stays as it was.
TEST_P(AppE2ESpecialWebData, TheWebViewKeepsItsDataInMemory) {
  const auto& c = GetParam();
  AppUnderTest app;
  SpecialFile special(c.kind, app.data() / c.at);
  if (!special.made()) GTEST_SKIP() << "this machine cannot make one: " << special.why();
  expect_web_data_in_memory(
      app, c.at == "webview" ? "The web view keeps its data in memory: " + (app.data() / c.at).string() +
                                   " is not a folder\n"
                             : "The website's cookies are kept in memory: " + (app.data() / c.at).string() +
                                   " is not a regular file\n");
  EXPECT_TRUE(special.unchanged());
}

// A data folder on a read-only file system, private already or still open to
// others: the web view keeps its data in memory, and says the system's
// reason.
class AppE2EReadOnlyData : public AppE2E, public ::testing::WithParamInterface<mode_t> {};

TEST_P(AppE2EReadOnlyData, TheWebViewSaysWhyItKeepsItsDataInMemory) {
  AppUnderTest app;
  fs::create_directories(app.data());
  fs::permissions(app.data(), static_cast<fs::perms>(GetParam()));
  testing::ReadOnlyFolder read_only(app.data());
  if (!read_only.made()) GTEST_SKIP() << read_only.why();
  const std::string reason = std::make_error_code(std::errc::read_only_file_system).message();
  expect_web_data_in_memory(app,
                            "The web view keeps its data in memory: " +
                                (GetParam() == 0700 ? "cannot create " + (app.data() / "webview").string()
                                                    : "cannot make " + app.data().string() + " private") +
                                ": " + reason + "\n");
  EXPECT_EQ(mode_text(app.data()), fmt::format("{:04o}", GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Modes, AppE2EReadOnlyData, ::testing::Values(mode_t{0700}, mode_t{0755}),
                         [](const auto& info) { return info.param == 0700 ? "Private" : "OpenToOthers"; });

class AppE2ESpecialGuardModule : public AppE2E, public ::testing::WithParamInterface<Special> {};

// Something other than a regular file where the navigation guard's
// web-process module should be: the site window still loads the website's
// page (decided once it answers), and standard error names the module.
TEST_P(AppE2ESpecialGuardModule, TheSiteWindowLoadsWithoutIt) {
  testing::PrivateWeb web(nlohmann::json{{"/tarrow/webview-auth",
                                          {{"status", 200},
                                           {"headers", {{"Content-Type", "text/html"}}},
                                           {"body", "<!doctype html><title>in</title>"}}}});
  ASSERT_EQ(web.error(), "");
  AppUnderTest app;
  const fs::path module = app.res() / "web-extensions" / "libtarrow_navigation.so";
  fs::remove(module);
  SpecialFile special(GetParam(), module);
  if (!special.made()) GTEST_SKIP() << "this machine cannot make one: " << special.why();
  app.start(display());
  ASSERT_TRUE(wait_for([&] { return app.out().find("Tarrow bridge listening") != std::string::npos; }))
      << app.err();
  ASSERT_TRUE(bridge_request(callback_request("one")).ends_with("Auth success. You can close this tab."));
  EXPECT_TRUE(wait_for([&] { return !web.requests_to("/tarrow/webview-auth").empty(); }))
      << "the site window never asked for its page: " << app.err();
  EXPECT_NE(app.err().find("The navigation guard's web-process part is missing (" + module.string() + ")"),
            std::string::npos)
      << app.err();

  app.process().signal(SIGTERM);
  const auto code = app.process().wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the application did not end within 60 s of SIGTERM: " << app.err();
  EXPECT_EQ(*code, 0) << app.err();
  EXPECT_TRUE(special.unchanged());
}

INSTANTIATE_TEST_SUITE_P(Kinds, AppE2ESpecialGuardModule, ::testing::ValuesIn(testing::kAllSpecials),
                         kind_name);

INSTANTIATE_TEST_SUITE_P(Kinds, AppE2ESpecialWebData, ::testing::ValuesIn(web_data_cases()),
                         [](const auto& info) {
                           return (info.param.at == "webview" ? "DataFolder" : "CookieFile") +
                                  std::string("Is") + testing::special_name(info.param.kind);
                         });

}  // namespace
}  // namespace tarrow
