/*
 * Checks the global hotkey handler. A press acts only when at least 300 ms have passed since the
 * last accepted press, whose instant is kept under lock in last_hotkey_press; releases, a poisoned
 * lock or a stored instant later than the press do nothing. An accepted press goes to the first
 * game whose flag reads as running: for sts2 it fetches a snapshot from the reader and opens the
 * site window, for lol and subnautica it opens their tools pages, and with none running it brings
 * main to the front. Game flags are set after the app is built and before start(). Failures are
 * reported on stderr, one line each.
 */
#include "hotkey/hotkey_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/site_window.hpp"
#include "bridge/website.hpp"
#include "config/window_labels.hpp"
#include "hotkey/shortcut.hpp"
#include "hotkey_app.hpp"
#include "support/scripted_reader.hpp"

namespace tarrow::hotkey {
namespace {

using namespace std::chrono_literals;
using shell::ShortcutState;
using testing::HotkeyApp;

// The operations bringing main to the front records on its window, in order.
const std::vector<std::string> kToFront{"unminimize", "show", "focus"};

class HotkeyHandlerTest : public ::testing::Test {
 protected:
  // The fixture's app is started before each test; the routing tests build their own app, so their
  // game flags can be set before start().
  void SetUp() override { t.start(); }

  // A press `offset` after the start instant; true when it acted (with no
  // game running, acting brings `main` to the front: three more operations).
  bool press_at(std::chrono::milliseconds offset, ShortcutState state = ShortcutState::Pressed) {
    // With no game running an accepted press only brings main forward, so a longer operation log
    // on main means the press acted.
    const auto before = main_ops().size();
    handle_global_hotkey_at(t.handle(), state, t.start_instant + offset);
    return main_ops().size() > before;
  }
  std::vector<std::string> main_ops() { return t.backend->window("main")->ops; }
  // Reads the stored instant under its lock.
  MonotonicInstant stored() { return *t.states.last_hotkey_press->lock(); }

  HotkeyApp t;
};

TEST_F(HotkeyHandlerTest, DebounceCountsFromTheLastAcceptedPress) {
  struct Case {
    std::vector<std::chrono::milliseconds> presses;
    std::vector<bool> acted;
  };
  // Each case lists press offsets and which presses acted. In the last case, 0 acts; 1 and 299 are
  // under 300 ms after it; 300 acts; 599 is 299 ms after 300, so it is ignored.
  const Case cases[] = {
      {{0ms, 299ms}, {true, false}},
      {{0ms, 300ms}, {true, true}},
      {{0ms, 200ms, 400ms, 600ms, 800ms}, {true, false, true, false, true}},
      {{0ms, 1ms, 299ms, 300ms, 599ms}, {true, false, false, true, false}},
  };
  // Each sequence starts well after the previous one.
  std::chrono::milliseconds base = 0ms;
  for (const auto& c : cases) {
    // Cases are 10 s apart, so one case's last accepted press cannot hold back the first press of
    // the next.
    base += 10s;
    std::vector<bool> acted;
    // Before a case's first press, the stored value is the previous case's last accepted instant.
    auto last_accepted = stored();
    for (const auto offset : c.presses) {
      acted.push_back(press_at(base + offset));
      // Only an accepted press moves the expected instant.
      if (acted.back()) last_accepted = t.start_instant + base + offset;
      // An ignored press leaves the stored instant as it was.
      EXPECT_EQ(stored(), last_accepted);
    }
    // The acted pattern shows the window counts from the last accepted press, not from the last
    // press: in the third case, 200 and 600 are ignored while 400 and 800 act.
    EXPECT_EQ(acted, c.acted);
  }
}

TEST_F(HotkeyHandlerTest, TheFirstPressAfterStartActsAtOnce) {
  EXPECT_TRUE(press_at(0ms));
  // A press at the very start instant acts, and its instant is stored.
  EXPECT_EQ(stored(), t.start_instant);
  EXPECT_EQ(main_ops(), kToFront);
}

TEST_F(HotkeyHandlerTest, ThroughTheRealClockTheFirstPressActsAndAnImmediateSecondDoesNot) {
  // Both presses go through the real clock with no offset.
  handle_global_hotkey(t.handle(), fallback_shortcut(), ShortcutState::Pressed);
  handle_global_hotkey(t.handle(), fallback_shortcut(), ShortcutState::Pressed);
  EXPECT_EQ(main_ops(), kToFront);
  // The real press time is not known, so only a lower bound is checked.
  EXPECT_GE(stored(), t.start_instant);
}

TEST_F(HotkeyHandlerTest, ReleasesNeverActNorMoveTheStoredInstant) {
  const auto initial = stored();
  // A release reports nothing done, like an ignored press.
  EXPECT_FALSE(press_at(0ms, ShortcutState::Released));
  handle_global_hotkey(t.handle(), fallback_shortcut(), ShortcutState::Released);
  // Neither the timed nor the real-clock release moved the stored instant.
  EXPECT_EQ(stored(), initial);
  // Even with its lock poisoned, a release does not reach the state.
  testing::poison(*t.states.last_hotkey_press);
  // A release goes through even with a poisoned lock, so it never reads the state.
  EXPECT_FALSE(press_at(5s, ShortcutState::Released));
  EXPECT_TRUE(main_ops().empty());
}

TEST_F(HotkeyHandlerTest, AStoredInstantLaterThanNowCountsAsNoTimeElapsed) {
  *t.states.last_hotkey_press->lock() = t.start_instant + 10s;
  // Elapsed time is taken as zero, below 300 ms, so the press is ignored and the later instant
  // stays.
  EXPECT_FALSE(press_at(0ms));
  EXPECT_EQ(stored(), t.start_instant + 10s);
}

TEST_F(HotkeyHandlerTest, APoisonedLastPressIgnoresEveryPress) {
  testing::poison(*t.states.last_hotkey_press);
  ::testing::internal::CaptureStderr();
  // Poisoned, the stored instant cannot be read, so neither a first press nor one 10 s later acts.
  EXPECT_FALSE(press_at(0ms));
  EXPECT_FALSE(press_at(10s));
  // The poisoned lock is passed over without a word.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(HotkeyHandlerTest, NoMainWindowMeansNothingHappens) {
  // Closing main removes its window from the backend.
  t.backend->request_close("main");
  ASSERT_FALSE(t.backend->window("main").has_value());
  ::testing::internal::CaptureStderr();
  handle_global_hotkey_at(t.handle(), ShortcutState::Pressed, t.start_instant);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // With main gone and no game running, the press opens no other window.
  EXPECT_FALSE(t.backend->window(std::string(config::kSiteWindowLabel)).has_value());
  // Even with nothing to act on, the press counts as accepted, and its instant is stored.
  EXPECT_EQ(stored(), t.start_instant);
}

TEST_F(HotkeyHandlerTest, AHiddenMainIsRestoredShownAndFocused) {
  ASSERT_TRUE(t.handle().get_window("main")->hide().has_value());
  EXPECT_TRUE(press_at(0ms));
  const auto main = t.backend->window("main");
  // The test's hide comes first, then the three operations in the same order as for a visible
  // main.
  EXPECT_EQ(main->ops, (std::vector<std::string>{"hide", "unminimize", "show", "focus"}));
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_FALSE(main->minimized);
}

TEST_F(HotkeyHandlerTest, AFailedActionStillCountsAsTheAcceptedPress) {
  *t.states.lol->lock() = true;
  // Window creation fails from here on, so each attempt to open the LoL page fails.
  t.backend->fail_create_window("no display");
  ::testing::internal::CaptureStderr();
  handle_global_hotkey_at(t.handle(), ShortcutState::Pressed, t.start_instant);
  handle_global_hotkey_at(t.handle(), ShortcutState::Pressed, t.start_instant + 100ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Failed to open LoL page: ")) << err;
  EXPECT_NE(err.find("no display"), std::string::npos) << err;
  // One line: the second press was ignored.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  // The failed first press is still stored, so the press 100 ms later falls inside the window.
  EXPECT_EQ(stored(), t.start_instant);
}

// --- Routing by the game that runs

enum class Route { Import, LolPage, SubnauticaPage, Main };

struct RouteCase {
  std::string name;
  // Game flags, set before start().
  bool sts2, lol, subnautica;
  bool poison_sts2;  // a poisoned flag reads as not running
  // The expected target of the press.
  Route route;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RoutingTest : public ::testing::TestWithParam<RouteCase> {};

// A reader that answers with a snapshot stands in on a port of the test's
// own, so that whatever listens on the reader's fixed port plays no part.
constexpr std::string_view kSnapshotBody =
    R"({"ok":true,"source":"memory","processId":77,"character":"Silent","cardCount":1,"relicCount":0,)"
    R"("rewardCardCount":0,"deck":["Survivor"],"relics":[],"rewardCards":[]})";

TEST_P(RoutingTest, ThePressGoesToTheFirstGameThatRuns) {
  const auto& c = GetParam();
  // This test builds its own app rather than using the fixture, so the flags can be set before
  // start().
  HotkeyApp t;
  *t.states.sts2->lock() = c.sts2;
  *t.states.lol->lock() = c.lol;
  *t.states.subnautica->lock() = c.subnautica;
  // The flag is set first and then poisoned, so a true value must still read as not running.
  if (c.poison_sts2) testing::poison(*t.states.sts2);
  t.start();
  // Only the import asks the reader; for the other routes nothing listens,
  // so a wrong call would fail aloud.
  std::optional<tarrow::testing::ScriptedReader> reader;
  live_reader::ReaderEndpoint endpoint;
  // A closed port by default: a route that wrongly called the reader would fail and print to
  // stderr.
  endpoint.port = tarrow::testing::closed_port();
  if (c.route == Route::Import)
    endpoint = reader.emplace(tarrow::testing::http_reply(kSnapshotBody)).endpoint();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The endpoint argument sends the import to this test's reader.
  handle_global_hotkey_at(t.handle(), ShortcutState::Pressed, t.start_instant, endpoint);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto site = t.backend->window(std::string(config::kSiteWindowLabel));
  const auto main_ops = t.backend->window("main")->ops;
  switch (c.route) {
    case Route::Import:
      // The import fetched the snapshot from the scripted reader.
      EXPECT_TRUE(reader->request().starts_with("GET /snapshot ")) << reader->request();
      EXPECT_EQ(out, "Tarrow import triggered successfully.\n");
      EXPECT_EQ(err, "");
      ASSERT_TRUE(site.has_value());
      // The site window's URL carries the deck from the snapshot body.
      EXPECT_NE(site->url.find("deck=Survivor&"), std::string::npos) << site->url;
      // An import leaves main untouched.
      EXPECT_TRUE(main_ops.empty());
      break;
    case Route::LolPage:
    case Route::SubnauticaPage:
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "");
      ASSERT_TRUE(site.has_value());
      // Each tools page opens at the website's page for its game.
      EXPECT_EQ(site->url, c.route == Route::LolPage ? bridge::website::lol_tools_page()
                                                     : bridge::website::subnautica_tools_page());
      EXPECT_TRUE(main_ops.empty());
      break;
    case Route::Main:
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "");
      EXPECT_FALSE(site.has_value());
      EXPECT_EQ(main_ops, kToFront);
      break;
  }
}

// From the cases, sts2 comes before lol and lol before subnautica, and main is brought forward
// only when none runs. A poisoned sts2 flag is skipped, so the press falls to lol or, with sts2
// alone, to main.
INSTANTIATE_TEST_SUITE_P(
    Games, RoutingTest,
    ::testing::Values(RouteCase{"Sts2", true, false, false, false, Route::Import},
                      RouteCase{"Sts2AndLol", true, true, false, false, Route::Import},
                      RouteCase{"AllThree", true, true, true, false, Route::Import},
                      RouteCase{"Lol", false, true, false, false, Route::LolPage},
                      RouteCase{"LolAndSubnautica", false, true, true, false, Route::LolPage},
                      RouteCase{"PoisonedSts2AndLol", true, true, false, true, Route::LolPage},
                      RouteCase{"Subnautica", false, false, true, false, Route::SubnauticaPage},
                      RouteCase{"None", false, false, false, false, Route::Main},
                      RouteCase{"PoisonedSts2Alone", true, false, false, true, Route::Main}),
    [](const auto& info) { return info.param.name; });

TEST(ImportFailure, WithoutAReaderThePressPrintsOneLineAndOpensNothing) {
  HotkeyApp t;
  *t.states.sts2->lock() = true;
  *t.states.lol->lock() = true;
  t.start();
  live_reader::ReaderEndpoint endpoint;
  // Nothing listens on the closed port, so the connection is refused.
  endpoint.port = tarrow::testing::closed_port();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  handle_global_hotkey_at(t.handle(), ShortcutState::Pressed, t.start_instant, endpoint);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The failure is one stderr line: the import prefix, the reader-unreachable text, then the
  // system's connection error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tarrow import failed: Reader server not reachable: Connection refused (os error 111)\n");
  EXPECT_FALSE(t.backend->window(std::string(config::kSiteWindowLabel)).has_value());
  // A failed import falls back to neither the site window nor main.
  EXPECT_TRUE(t.backend->window("main")->ops.empty());
}

TEST(ToolsPageFailure, IsReportedWithTheGamesName) {
  struct Case {
    bool lol;
    std::string prefix;
  };
  for (const auto& c :
       {Case{true, "Failed to open LoL page: "}, Case{false, "Failed to open Subnautica page: "}}) {
    HotkeyApp t;
    *(c.lol ? static_cast<Guarded<bool>&>(*t.states.lol) : static_cast<Guarded<bool>&>(*t.states.subnautica))
         .lock() = true;
    // The flag is set before start(), and window creation is made to fail after it.
    t.start();
    t.backend->fail_create_window("no display");
    ::testing::internal::CaptureStderr();
    handle_global_hotkey_at(t.handle(), ShortcutState::Pressed, t.start_instant);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(c.prefix)) << err;
    // The message ends with the backend's error text.
    EXPECT_TRUE(err.ends_with("no display\n")) << err;
    // A tools page that fails to open does not fall back to bringing main forward.
    EXPECT_TRUE(t.backend->window("main")->ops.empty());
  }
}

}  // namespace
}  // namespace tarrow::hotkey
