/*
 * Tests the command dispatcher. Commands are invoked by name from the "main" window through a
 * LibApp backend, take JSON arguments, and return either a JSON value or a JSON error string. The
 * tests cover exact name matching, the wording of argument-decoding errors, reads of shared state
 * (including poisoned locks), the reader-backed commands when no reader is listening, the hotkey
 * commands, arguments passed as the raw text a web view writes, and the browser opener. Several
 * tests also check that a refused call printed nothing and changed no state, file or backend
 * record.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include "lib_app.hpp"
#include "platform/tcp.hpp"

namespace tarrow {
namespace {

using shell::Json;
using testing::LibApp;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { t.start(); }
  // Sends as the main window. When a command needs no arguments, an empty object is passed.
  std::expected<Json, Json> call(const std::string& command, Json args = Json::object()) {
    return t.backend->invoke("main", command, std::move(args));
  }
  LibApp t;
};

TEST_F(DispatcherTest, NamesMustMatchExactly) {
  // Names are matched exactly, with no case folding, trimming or prefix matching. Even the empty
  // name gets the not-found text.
  for (const std::string name : {"Debug_log", "debug_log ", "debug", "", "IS_STS2_RUNNING_CMD"}) {
    auto answer = call(name, {{"message", "x"}});
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error(), Json("Command " + name + " not found"));
  }
}

TEST_F(DispatcherTest, DebugLogPrintsTheMessageAfterThePrefix) {
  struct Case {
    std::string message, printed;
  };
  // The message is printed unchanged after "[APP] " with one newline added. An empty message still
  // prints the prefix, and an embedded newline is not escaped.
  for (const auto& c : {Case{"hello", "[APP] hello\n"}, Case{"", "[APP] \n"}, Case{"a\nb", "[APP] a\nb\n"}}) {
    ::testing::internal::CaptureStdout();
    auto answer = call("debug_log", {{"message", c.message}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
  }
}

// Every rejection reads "invalid args `<key>` for command `<name>`: <reason>". The checks after
// the loop show that no refused command had any effect.
TEST_F(DispatcherTest, UnfittingArgumentsAreRefusedAndNothingRuns) {
  struct Case {
    std::string command;
    Json args;
    std::string rejection;
  };
  const Case cases[] = {
      {"debug_log", Json::object(),
       "invalid args `message` for command `debug_log`: command debug_log missing required key message"},
      {"debug_log", Json::array({"x"}),
       "invalid args `message` for command `debug_log`: command debug_log missing required key message"},
      {"debug_log",
       {{"message", 5}},
       "invalid args `message` for command `debug_log`: invalid type: integer `5`, expected a string"},
      {"debug_log",
       {{"message", nullptr}},
       "invalid args `message` for command `debug_log`: invalid type: null, expected a string"},
      {"open_in_browser",
       {{"url", true}},
       "invalid args `url` for command `open_in_browser`: invalid type: boolean `true`, expected a string"},
      {"set_hotkey", Json::object(),
       "invalid args `config` for command `set_hotkey`: command set_hotkey missing required key config"},
      {"set_hotkey",
       {{"config", "Control+E"}},
       "invalid args `config` for command `set_hotkey`: invalid type: string \"Control+E\", expected struct "
       "HotkeyConfig"},
      {"set_hotkey",
       {{"config", {{"modifiers", "Control"}, {"code", "KeyE"}}}},
       "invalid args `config` for command `set_hotkey`: invalid type: string \"Control\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto answer = call(c.command, c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.command;
    ASSERT_FALSE(answer.has_value()) << c.command;
    EXPECT_EQ(answer.error(), Json(c.rejection));
  }
  // None of the refused calls reached the opener, the hotkey state, the file or the shortcut
  // facility.
  EXPECT_TRUE(t.backend->opened_urls().empty());
  EXPECT_EQ(*t.states.hotkey_config->lock(), hotkey::default_hotkey_config());
  EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "hotkey.json"));
  EXPECT_TRUE(t.backend->shortcuts().empty());
}

TEST_F(DispatcherTest, RunningFlagsAnswerTheSharedStateAndIgnorePageKeys) {
  *t.states.sts2->lock() = true;
  // The sts2Running argument is ignored. The answer comes from the shared flag only.
  EXPECT_EQ(call("is_sts2_running_cmd", {{"sts2Running", false}}), Json(true));
  // A flag that was never set answers false.
  EXPECT_EQ(call("is_lol_running_cmd"), Json(false));
  *t.states.subnautica->lock() = true;
  EXPECT_EQ(call("is_subnautica_running_cmd"), Json(true));

  testing::poison(*t.states.sts2);
  testing::poison(*t.states.subnautica);
  // A poisoned flag reads as false instead of failing the command.
  EXPECT_EQ(call("is_sts2_running_cmd"), Json(false));
  EXPECT_EQ(call("is_subnautica_running_cmd"), Json(false));
}

TEST_F(DispatcherTest, BridgeStatesThroughTheirCommands) {
  // Returns null until a payload has been stored.
  EXPECT_EQ(call("get_current_deck"), Json(nullptr));
  *t.states.latest_bridge_payload->lock() =
      bridge::BridgePayload{"Ironclad", 2, {"Bash"}, {"Anchor"}, {}, true};
  const Json expected = {{"character", "Ironclad"},        {"act", 2},
                         {"selectedCards", {"Bash"}},      {"selectedRelics", {"Anchor"}},
                         {"rewardChoices", Json::array()}, {"rewardScreenActive", true}};
  EXPECT_EQ(call("get_current_deck"), expected);
  EXPECT_EQ(call("get_latest_payload"), expected);
  EXPECT_EQ(call("get_current_deck"), expected);  // reading leaves it stored

  *t.states.latest_auth_code->lock() = "the-code";
  // The auth code is taken out when read, so a second read gives null.
  EXPECT_EQ(call("get_latest_auth_code"), Json("the-code"));
  EXPECT_EQ(call("get_latest_auth_code"), Json(nullptr));
}

// Nothing listens on the reader's port: the port of a listener just closed,
// so no reader elsewhere on the machine answers either.
TEST(DispatcherSnapshotCommands, WithoutAReaderFailWithTheirTextAndLogOneLine) {
  for (const std::string command : {"read_sts2_live_deck", "import_to_moorhaven"}) {
    LibApp t;
    {
      // Port 0 lets the system choose a free port. The listener closes at the end of this scope,
      // so nothing listens on that port afterwards.
      auto probe = platform::TcpListener::bind("127.0.0.1", 0);
      ASSERT_TRUE(probe.has_value()) << probe.error();
      t.reader.port = probe->port();
    }
    t.start();
    const auto answer = t.backend->invoke("main", command);
    ASSERT_FALSE(answer.has_value()) << command;
    const std::string failure = "Reader server not reachable: Connection refused (os error 111)";
    EXPECT_EQ(answer.error(), Json(failure)) << command;
    // Exactly one log line, with its time stripped, records the same failure that the caller
    // receives.
    EXPECT_EQ(testing::without_times(t.log()), "Reader fetch failed: " + failure + "\n") << command;
    // A failed fetch leaves no pending import and opens no window.
    EXPECT_FALSE(t.states.pending_import->lock()->has_value()) << command;
    EXPECT_FALSE(t.backend->window("moorhaven").has_value()) << command;
  }
}

TEST_F(DispatcherTest, HotkeyCommands) {
  // Before any change, get_hotkey gives the default setting.
  EXPECT_EQ(call("get_hotkey"), Json({{"modifiers", {"Control", "Shift"}}, {"code", "KeyE"}}));
  EXPECT_EQ(call("set_hotkey", {{"config", {{"modifiers", {"Alt"}}, {"code", "F5"}}}}), Json(nullptr));
  EXPECT_EQ(call("get_hotkey"), Json({{"modifiers", {"Alt"}}, {"code", "F5"}}));
  // The config is sent as a two-element array. Because the error is about the key code and not the
  // type, the array is read as modifiers and then code.
  auto refused = call("set_hotkey", {{"config", Json::array({Json::array({"Control"}), "Numpad1"})}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Json("Unsupported key code: Numpad1"));
}

// Arguments as a web view writes them (JSON.stringify), unreadable ones
// included (none when they have no JSON form, a lone surrogate escape that no
// UTF-8 text holds): the name is matched first, and only a command that reads
// an argument is refused for them.
TEST_F(DispatcherTest, ArgumentsThatCannotBeReadRefuseOnlyCommandsThatReadOne) {
  *t.states.sts2->lock() = true;
  struct Case {
    std::string command;
    std::optional<std::string> written;
    std::expected<Json, Json> answer;
  };
  // The shared reason for arguments that are not valid JSON readable as UTF-8.
  const std::string unreadable = "they are not JSON that can be read as UTF-8";
  const Case cases[] = {
      {"nope", std::nullopt, std::unexpected(Json("Command nope not found"))},
      {"nope", R"({"a":"\ud800"})", std::unexpected(Json("Command nope not found"))},
      {"is_sts2_running_cmd", R"({"junk":"\ud800"})", Json(true)},
      {"get_hotkey", std::nullopt, Json({{"modifiers", {"Control", "Shift"}}, {"code", "KeyE"}})},
      {"debug_log", std::nullopt,
       std::unexpected(
           Json("invalid args `message` for command `debug_log`: they cannot be written as JSON"))},
      {"debug_log", R"({"message":"hi","junk":"\udc00"})",
       std::unexpected(Json("invalid args `message` for command `debug_log`: " + unreadable))},
      {"set_hotkey", R"({"config":{"modifiers":["\ud800"],"code":"KeyE"}})",
       std::unexpected(Json("invalid args `config` for command `set_hotkey`: " + unreadable))},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    const auto answer = t.backend->invoke_as_written("main", c.command, c.written);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, c.answer) << c.command << " " << c.written.value_or("(nothing)");
    EXPECT_EQ(printed, "") << c.command;
  }
  // The refused set_hotkey left the setting at its default.
  EXPECT_EQ(*t.states.hotkey_config->lock(), hotkey::default_hotkey_config());
}

TEST_F(DispatcherTest, OpenInBrowserHandsTheTextToTheOpener) {
  // The URL is passed on exactly as given, including its space.
  EXPECT_EQ(call("open_in_browser", {{"url", "https://example.org/a b"}}), Json(nullptr));
  EXPECT_EQ(t.backend->opened_urls(), std::vector<std::string>{"https://example.org/a b"});
  // After this call the opener fails, and its text is returned as the error with no prefix.
  t.backend->fail_open_url("no browser found");
  auto failed = call("open_in_browser", {{"url", "https://example.org/"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Json("no browser found"));
}

}  // namespace
}  // namespace tarrow
