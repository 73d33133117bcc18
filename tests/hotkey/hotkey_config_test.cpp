/*
 * Pins the hotkey setting's JSON forms. The writers must produce exact compact and pretty bytes
 * that read back unchanged. The strict text reader is run on file texts, and each text is also
 * loaded through load_hotkey_config in a started HotkeyApp, which must give the read setting or,
 * when refused, the default, with no output and the file untouched. Loader tests cover the file
 * path, a missing file, paths that are not regular files and a data directory the shell cannot
 * give. hotkey_config_from_value is checked on already parsed json values for its exact refusal
 * texts. A HotkeyApp must be started before its handle is used.
 */
#include "hotkey/hotkey_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hotkey_app.hpp"

namespace tarrow::hotkey {
namespace {

using nlohmann::json;
using tarrow::testing::read_file;
using tarrow::testing::write_file;
using testing::HotkeyApp;

// Alt with F5 is the setting most cases expect to read back; because it differs from the default,
// a reader that fell back to the default would show.
const HotkeyConfig kAltF5{{"Alt"}, "F5"};

// The default setting in pretty form: two-space indent, each modifier on its own line and no final
// line feed.
constexpr std::string_view kDefaultPretty =
    "{\n"
    "  \"modifiers\": [\n"
    "    \"Control\",\n"
    "    \"Shift\"\n"
    "  ],\n"
    "  \"code\": \"KeyE\"\n"
    "}";

// --- Writers

struct WriterCase {
  std::string name;
  HotkeyConfig config;
  // The exact bytes dump() must give, with no spaces or line feeds.
  std::string compact;
  // The exact text hotkey_config_to_pretty_json must return.
  std::string pretty;
};
// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class WriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterTest, WritesExactBytesThatReadBackUnchanged) {
  const auto& c = GetParam();
  // The compact form comes from the json value's own dump(), so its escaping is the json
  // library's.
  EXPECT_EQ(hotkey_config_value(c.config).dump(), c.compact);
  const auto pretty = hotkey_config_to_pretty_json(c.config);
  // The pretty writer can fail and returns an optional, so its value is checked before use.
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(*pretty, c.pretty);

  // Both forms are read back into the same setting, nothing normalised.
  EXPECT_EQ(hotkey_config_from_json(c.compact), c.config);
  // Indentation and line feeds are whitespace to the reader, so the pretty text gives the same
  // setting.
  EXPECT_EQ(hotkey_config_from_json(*pretty), c.config);
  // The value reader, given the parsed compact text, must agree with the text reader.
  EXPECT_EQ(hotkey_config_from_value(json::parse(c.compact)), c.config);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WriterTest,
    ::testing::Values(
        WriterCase{"Default", default_hotkey_config(), R"({"modifiers":["Control","Shift"],"code":"KeyE"})",
                   std::string(kDefaultPretty)},
        WriterCase{"AltF5", kAltF5, R"({"modifiers":["Alt"],"code":"F5"})",
                   "{\n  \"modifiers\": [\n    \"Alt\"\n  ],\n  \"code\": \"F5\"\n}"},
        WriterCase{"NoModifiers",
                   {{}, "F5"},
                   R"({"modifiers":[],"code":"F5"})",
                   "{\n  \"modifiers\": [],\n  \"code\": \"F5\"\n}"},
        WriterCase{"RepeatsKeptInOrder",
                   {{"Control", "Control", "ShiftLeft"}, "KeyA"},
                   R"({"modifiers":["Control","Control","ShiftLeft"],"code":"KeyA"})",
                   "{\n  \"modifiers\": [\n    \"Control\",\n    \"Control\",\n    \"ShiftLeft\"\n  ],\n"
                   "  \"code\": \"KeyA\"\n}"},
        WriterCase{
            "Escapes",
            {{"q\"b\\s", std::string("\b\t\n\f\r\x01\x1f", 7)}, "\xC3\xA9/\x7f"},
            "{\"modifiers\":[\"q\\\"b\\\\s\",\"\\b\\t\\n\\f\\r\\u0001\\u001f\"],\"code\":\"\xC3\xA9/\x7f\"}",
            "{\n  \"modifiers\": [\n    \"q\\\"b\\\\s\",\n    \"\\b\\t\\n\\f\\r\\u0001\\u001f\"\n  ],\n"
            "  \"code\": \"\xC3\xA9/\x7f\"\n}"},
        WriterCase{"EmptyTexts",
                   {{""}, ""},
                   R"({"modifiers":[""],"code":""})",
                   "{\n  \"modifiers\": [\n    \"\"\n  ],\n  \"code\": \"\"\n}"}),
    [](const auto& info) { return info.param.name; });

// Fixed sizes catch any added space, line feed or reordering in either form.
TEST(WriterSizes, DefaultIsFortySevenAndSixtyNineBytes) {
  // Counted byte by byte: 14 up to the opening bracket, 17 for the two quoted modifiers and their
  // comma, and 16 for the closing bracket, the comma and the quoted code member with the closing
  // brace.
  EXPECT_EQ(hotkey_config_value(default_hotkey_config()).dump().size(), 47u);
  // The seven pretty lines hold 2, 17, 15, 12, 5, 17 and 1 bytes, 69 in all, with the closing
  // brace ending the text.
  EXPECT_EQ(hotkey_config_to_pretty_json(default_hotkey_config())->size(), 69u);
}

// --- The file: reader and loader

struct FileCase {
  std::string name;
  // The file's exact bytes, written as they stand.
  std::string text;
  std::optional<HotkeyConfig> loaded;  // nothing: refused, the default is loaded
  std::string message = {};            // the refusal, where it is fixed
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileTest : public ::testing::TestWithParam<FileCase> {};

// Each text is checked twice: by the reader on its own, and then through the loader of a started
// app.
TEST_P(FileTest, IsReadStrictlyAndAnythingRefusedLoadsTheDefaultSilently) {
  const auto& c = GetParam();
  const auto read = hotkey_config_from_json(c.text);
  if (c.loaded) {
    // On an unexpected refusal, the refusal text is printed.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, *c.loaded);
  } else {
    ASSERT_FALSE(read.has_value());
    // Every refusal carries some text, even where the case does not pin it.
    EXPECT_FALSE(read.error().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(read.error(), c.message);
    }
  }

  // A fresh app for each case, so its temporary folder holds only this case's file.
  HotkeyApp t;
  // The file is written before start(), so the loader finds this case's text at the data directory
  // path.
  write_file(t.file(), c.text);
  t.start();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The load runs with stdout and stderr captured: a refused file must be passed over without a
  // word.
  const HotkeyConfig loaded = load_hotkey_config(t.handle());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A refused text must load as the default, never as part of what was read.
  EXPECT_EQ(loaded, c.loaded.value_or(default_hotkey_config()));
  // The loader never touches the file.
  EXPECT_EQ(read_file(t.file()), c.text);
}

// Built from the writer, so the file cases follow the written form. It is defined above the
// instantiation because statics in one file are set up in order, so the cases see it filled.
const std::string kAltF5Pretty = *hotkey_config_to_pretty_json(kAltF5);

INSTANTIATE_TEST_SUITE_P(
    Texts, FileTest,
    ::testing::Values(
        FileCase{"Empty", "", std::nullopt}, FileCase{"OnlyBlanks", " \t\r\n  ", std::nullopt},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF" + kAltF5Pretty, std::nullopt},
        FileCase{"WrittenFormWithFinalLineFeed", kAltF5Pretty + "\n", kAltF5},
        FileCase{"WrittenFormWithTrailingBlanks", kAltF5Pretty + " \t \r\n", kAltF5},
        FileCase{"CarriageReturnLines", "{\r\n\"modifiers\":[\"Alt\"],\r\n\"code\":\"F5\"\r\n}", kAltF5},
        FileCase{"TrailingCharacter", kAltF5Pretty + "x", std::nullopt},
        FileCase{"SecondValue", kAltF5Pretty + "{}", std::nullopt},
        FileCase{"NulThenAnything", kAltF5Pretty + '\0' + "x", std::nullopt,
                 "NUL byte found at line 6 column 2"},
        FileCase{"NulInsideTheCode", std::string(R"({"modifiers":["Alt"],"code":"F5)") + '\0' + "\"}",
                 std::nullopt, "NUL byte found at line 1 column 32"},
        FileCase{"DuplicateCodeEvenWhenEqual", R"({"modifiers":["Alt"],"code":"F5","code":"F5"})",
                 std::nullopt, "duplicate field `code`"},
        FileCase{"DuplicateModifiers", R"({"modifiers":["Alt"],"modifiers":["Alt"],"code":"F5"})",
                 std::nullopt, "duplicate field `modifiers`"},
        FileCase{"ExtraVersionMember", R"({"version":2,"modifiers":["Alt"],"code":"F5"})", kAltF5},
        FileCase{"ExtraNestedMemberSkipped",
                 R"({"modifiers":["Alt"],"x":{"a":[1,{"b":null}],"c":-1.5e3},"code":"F5"})", kAltF5},
        FileCase{"NumberBeyondTheFloatRangeSkipped", R"({"modifiers":["Alt"],"version":1e400,"code":"F5"})",
                 kAltF5},
        FileCase{"MemberNestedDeepSkipped",
                 R"({"modifiers":["Alt"],"x":)" + std::string(5000, '[') + std::string(5000, ']') +
                     R"(,"code":"F5"})",
                 kAltF5},
        FileCase{"LoneSurrogatesInASkippedMember",
                 R"({"modifiers":["Alt"],"x":{"\ud800":["\udc00"]},"code":"F5"})", kAltF5},
        FileCase{"LoneSurrogateInTheCode", R"({"modifiers":["Alt"],"code":"F\udc00"})", std::nullopt,
                 "lone surrogate in hex escape at line 1 column 36"},
        FileCase{"MembersReversed", R"({"code":"F5","modifiers":["Alt"]})", kAltF5},
        FileCase{"EscapedMemberName", R"({"modi\u0066iers":["Alt"],"code":"F5"})", kAltF5},
        FileCase{"NonAsciiNames", R"({"modifiers":["\u00e9"],"code":"\u00c9"})",
                 HotkeyConfig{{"\xC3\xA9"}, "\xC3\x89"}},
        FileCase{"ArrayFormTwoElements", R"([["Alt"],"F5"])", kAltF5},
        FileCase{"ArrayFormThreeElements", R"([["Alt"],"F5","F6"])", std::nullopt},
        FileCase{"ArrayFormCommaAfterSecond", R"([["Alt"],"F5",])", std::nullopt},
        FileCase{"ArrayFormOneElement", R"([["Alt"]])", std::nullopt},
        FileCase{"ArrayFormEmpty", "[]", std::nullopt},
        FileCase{"EmptyModifiersWithF5", R"({"modifiers":[],"code":"F5"})", HotkeyConfig{{}, "F5"}},
        FileCase{"UnconvertibleCodeLoadedUnchanged", R"({"modifiers":["Control"],"code":"Numpad1"})",
                 HotkeyConfig{{"Control"}, "Numpad1"}},
        FileCase{"MissingModifiersReportedFirst", R"({})", std::nullopt, "missing field `modifiers`"},
        FileCase{"MissingCode", R"({"modifiers":["Alt"]})", std::nullopt, "missing field `code`"},
        FileCase{"NullModifiers", R"({"modifiers":null,"code":"F5"})", std::nullopt},
        FileCase{"NumberInModifiers", R"({"modifiers":["Alt",1],"code":"F5"})", std::nullopt},
        FileCase{"NumberCode", R"({"modifiers":["Alt"],"code":5})", std::nullopt},
        FileCase{"StringValue", R"("KeyE")", std::nullopt},
        FileCase{"InvalidUtf8", "{\"modifiers\":[\"Alt\xFF\"],\"code\":\"F5\"}", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The app is not started in a SetUp; each test calls t.start() itself, one with a replacement data
// directory.
class LoadTest : public ::testing::Test {
 protected:
  // Loads with stderr captured into `err`.
  HotkeyConfig load() {
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the load alone, so err holds only what loading printed.
    HotkeyConfig loaded = load_hotkey_config(t.handle());
    err = ::testing::internal::GetCapturedStderr();
    return loaded;
  }
  HotkeyApp t;
  std::string err;
};

// hotkey_config_path only computes the path.
TEST_F(LoadTest, PathIsTheDataDirectoryJoinedWithTheFileNameAndNothingIsCreated) {
  t.start();
  EXPECT_EQ(hotkey_config_path(t.handle()), t.data_dir() / "hotkey.json");
  // Asking for the path, with no file yet, leaves the data directory uncreated.
  EXPECT_FALSE(std::filesystem::exists(t.data_dir()));
}

TEST_F(LoadTest, MissingFileGivesTheDefaultSilently) {
  t.start();
  // A missing file is the first-run case, so it must load the default without a report.
  EXPECT_EQ(load(), default_hotkey_config());
  EXPECT_EQ(err, "");
}

// A path that is no regular file reads as unreadable, and at once: a FIFO
// would wait for a writer, a device such as /dev/zero never ends.
TEST_F(LoadTest, APathThatIsNoRegularFileGivesTheDefaultSilentlyAndAtOnce) {
  namespace fs = std::filesystem;
  // Each entry makes one kind of non-regular file at the setting's path.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket",
       [](const fs::path& p) {
         // Binding a Unix socket is what creates the socket file; only the file is needed, so the
         // descriptor is closed right after.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path is a fixed array and must hold the path and its NUL, hence the strict
         // less-than before strcpy.
         ASSERT_LT(p.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, p.c_str());
         // The bind goes through the sockaddr pointer with the full structure size.
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  t.start();
  for (const auto& [kind, make] : kinds) {
    // remove_all clears what the previous kind left, even a directory.
    fs::remove_all(t.file());
    // The parent directory must exist before make can create anything at the path.
    fs::create_directories(t.file().parent_path());
    make(t.file());
    // The promise carries the setting and the captured stderr back from the loader thread.
    std::promise<std::pair<HotkeyConfig, std::string>> done;
    auto result = done.get_future();
    // The load runs on its own thread, so a load that blocks can be seen without hanging the test.
    std::thread loader([&] {
      ::testing::internal::CaptureStderr();
      HotkeyConfig loaded = load_hotkey_config(t.handle());
      done.set_value({std::move(loaded), ::testing::internal::GetCapturedStderr()});
    });
    // After 30 seconds the load counts as blocked.
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "loading from a " << kind << " did not return";
      // A blocked open of the FIFO ends once a writer comes; nothing ends the
      // others, so the test process goes.
      if (kind != "FIFO") std::_Exit(1);
      // Opening the write end of the FIFO without blocking lets a loader blocked in its open go
      // on, so the join below can return.
      const int writer = ::open(t.file().c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    // The join comes before result.get(), so the thread has finished when its values are read.
    loader.join();
    const auto [loaded, errors] = result.get();
    EXPECT_EQ(loaded, default_hotkey_config()) << kind;
    EXPECT_EQ(errors, "") << kind;
  }
}

TEST_F(LoadTest, UnresolvableDataDirectoryIsReportedOnceAndGivesTheDefault) {
  // The shell is given an error in place of the data directory.
  t.start(std::unexpected(std::string("no home")));
  EXPECT_EQ(hotkey_config_path(t.handle()),
            std::unexpected(std::string("Failed to resolve app data dir: no home")));
  EXPECT_EQ(load(), default_hotkey_config());
  // The loader reports the path error on stderr as one line with its own prefix, and still gives
  // the default.
  EXPECT_EQ(err, "hotkey_config_path error: Failed to resolve app data dir: no home\n");
}

// --- Command-argument readers

struct ArgumentCase {
  std::string name;
  json value;
  // The setting, or the exact refusal text.
  std::expected<HotkeyConfig, std::string> result;
};
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

// Shorthand for the error side of a case's expected result.
std::unexpected<std::string> refused(std::string message) { return std::unexpected(std::move(message)); }

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTest, ReadsOrRefusesWithTheReadersText) {
  const auto& c = GetParam();
  // std::expected compares both sides, so a refusal must match its text exactly.
  EXPECT_EQ(hotkey_config_from_value(c.value), c.result);
}

// When both members are of the wrong type, the error names the code. A missing modifiers member is
// reported before a missing code. In the array form the types of the first two elements are
// checked before the length: a bad second element is named even with three elements. Any value
// that is neither an object nor an array is refused as not the struct, with its own type and value
// in the text. Unknown members are skipped, and an empty code is accepted.
INSTANTIATE_TEST_SUITE_P(
    Values, ArgumentTest,
    ::testing::Values(
        ArgumentCase{"Object", json{{"modifiers", {"Alt"}}, {"code", "F5"}}, kAltF5},
        ArgumentCase{"ObjectUnknownMembersSkipped",
                     json{{"aaa", 5}, {"modifiers", {"Alt"}}, {"code", "F5"}, {"zzz", nullptr}}, kAltF5},
        ArgumentCase{"ObjectEmptyCodeAccepted", json{{"modifiers", json::array()}, {"code", ""}},
                     HotkeyConfig{{}, ""}},
        ArgumentCase{"ModifiersAString", json{{"modifiers", "Control"}, {"code", "KeyE"}},
                     refused("invalid type: string \"Control\", expected a sequence")},
        ArgumentCase{"CodeReadBeforeModifiers", json{{"modifiers", 5}, {"code", 7}},
                     refused("invalid type: integer `7`, expected a string")},
        ArgumentCase{"ModifiersNull", json{{"modifiers", nullptr}, {"code", "KeyE"}},
                     refused("invalid type: null, expected a sequence")},
        ArgumentCase{"ModifiersAMap", json{{"modifiers", json::object()}, {"code", "KeyE"}},
                     refused("invalid type: map, expected a sequence")},
        ArgumentCase{"ModifierAFloat", json{{"modifiers", {"Control", 1.5}}, {"code", "KeyE"}},
                     refused("invalid type: floating point `1.5`, expected a string")},
        ArgumentCase{"ModifierABoolean", json{{"modifiers", {true}}, {"code", "KeyE"}},
                     refused("invalid type: boolean `true`, expected a string")},
        ArgumentCase{"ModifierASequence", json{{"modifiers", {json::array()}}, {"code", "KeyE"}},
                     refused("invalid type: sequence, expected a string")},
        ArgumentCase{"EmptyObject", json::object(), refused("missing field `modifiers`")},
        ArgumentCase{"OnlyCode", json{{"code", "KeyE"}}, refused("missing field `modifiers`")},
        ArgumentCase{"OnlyModifiers", json{{"modifiers", json::array()}}, refused("missing field `code`")},
        ArgumentCase{"Array", json::array({{"Alt"}, "F5"}), kAltF5},
        ArgumentCase{"ArrayEmpty", json::array(),
                     refused("invalid length 0, expected struct HotkeyConfig with 2 elements")},
        ArgumentCase{"ArrayOneElement", json::array({json::array({"Alt"})}),
                     refused("invalid length 1, expected struct HotkeyConfig with 2 elements")},
        ArgumentCase{"ArrayFirstElementReadBeforeLength", json::array({5}),
                     refused("invalid type: integer `5`, expected a sequence")},
        ArgumentCase{"ArrayThreeElements", json::array({{"Alt"}, "KeyQ", 1}),
                     refused("invalid length 3, expected fewer elements in array")},
        ArgumentCase{"ArraySecondElementReadBeforeLength", json::array({{"Alt"}, 5, 1}),
                     refused("invalid type: integer `5`, expected a string")},
        ArgumentCase{"Null", json(nullptr), refused("invalid type: null, expected struct HotkeyConfig")},
        ArgumentCase{"String", json("Control+E"),
                     refused("invalid type: string \"Control+E\", expected struct HotkeyConfig")},
        ArgumentCase{"Integer", json(5), refused("invalid type: integer `5`, expected struct HotkeyConfig")},
        ArgumentCase{"Float", json(1.5),
                     refused("invalid type: floating point `1.5`, expected struct HotkeyConfig")},
        ArgumentCase{"Boolean", json(true),
                     refused("invalid type: boolean `true`, expected struct HotkeyConfig")}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarrow::hotkey
