/*
 * Tests how a hotkey setting, made of modifier names and a key code, is turned into a shortcut,
 * registered with the shell's global-shortcut facility, and read or changed through the get and
 * set commands. The parsing tests compare parse_shortcut against hand-written tables of accepted
 * and refused names. The command tests drive a HotkeyApp whose backend records the shortcuts it
 * holds and the window operations it performs, and which can be told to refuse a registration or
 * an unregistration. The parameterized failure suite makes one step of set_hotkey fail and checks
 * what the file, the locked setting and the backend still hold. Those expected results show
 * set_hotkey parsing, resolving and creating the folder, writing the file, updating the state,
 * unregistering and then registering, and stopping at the first step that fails.
 */
#include "hotkey/shortcut.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hotkey_app.hpp"

namespace tarrow::hotkey {
namespace {

using shell::kAlt;
using shell::kControl;
using shell::kMeta;
using shell::kShift;
using tarrow::testing::read_file;
using tarrow::testing::write_file;
using testing::HotkeyApp;
using testing::keys;

// Modifiers form a bitmask, so repeated names and left or right variants fold into one bit each.
// For example, {"Control", "Control", "ShiftLeft"} becomes kControl | kShift.
constexpr std::uint8_t kControlShift = kControl | kShift;

// --- Conversion

struct AcceptedCase {
  // The modifier names exactly as the setting holds them, before any folding.
  std::vector<std::string> modifiers;
  std::string code;
  // The shortcut that parse_shortcut must return for these names.
  ShortcutKeys shortcut;
};

// Each case shows that order does not matter, that repeats are ignored, and that the plain, Left
// and Right forms of a modifier give the same bit. For example, "Alt", "AltLeft" and "AltRight"
// all give kAlt alone.
TEST(ParseShortcut, AcceptsTheTableNamesInAnyOrderAndRepeat) {
  const AcceptedCase cases[] = {
      {{"Control", "Control", "ShiftLeft"}, "KeyA", keys(kControlShift, "KeyA")},
      {{"Shift", "Control"}, "KeyE", fallback_shortcut()},
      {{}, "F5", keys(0, "F5")},
      {{"AltRight", "MetaLeft", "ControlRight", "ShiftRight"},
       "Digit0",
       keys(kAlt | kControl | kShift | kMeta, "Digit0")},
      {{"Alt", "AltLeft", "AltRight"}, "ArrowRight", keys(kAlt, "ArrowRight")},
      {{"Meta", "MetaRight"}, "Backquote", keys(kMeta, "Backquote")},
      {{"ControlLeft"}, "Space", keys(kControl, "Space")},
  };
  for (const auto& c : cases) {
    // The key code labels a failing case, because the modifier lists alone do not tell the cases
    // apart.
    EXPECT_EQ(parse_shortcut(HotkeyConfig{c.modifiers, c.code}), c.shortcut) << c.code;
  }
  // The fallback is Control+Shift+KeyE. The default config must parse to exactly this shortcut.
  EXPECT_EQ(fallback_shortcut(), keys(kControlShift, "KeyE"));
  EXPECT_EQ(parse_shortcut(default_hotkey_config()), fallback_shortcut());
}

// The key names the setting may hold, written out here rather than taken from
// the code's table: letters, digits, function keys, then the others.
const std::vector<std::string> kExpectedKeyNames = {
    "KeyA",      "KeyB",      "KeyC",      "KeyD",      "KeyE",        "KeyF",         "KeyG",
    "KeyH",      "KeyI",      "KeyJ",      "KeyK",      "KeyL",        "KeyM",         "KeyN",
    "KeyO",      "KeyP",      "KeyQ",      "KeyR",      "KeyS",        "KeyT",         "KeyU",
    "KeyV",      "KeyW",      "KeyX",      "KeyY",      "KeyZ",        "Digit0",       "Digit1",
    "Digit2",    "Digit3",    "Digit4",    "Digit5",    "Digit6",      "Digit7",       "Digit8",
    "Digit9",    "F1",        "F2",        "F3",        "F4",          "F5",           "F6",
    "F7",        "F8",        "F9",        "F10",       "F11",         "F12",          "Space",
    "Enter",     "Tab",       "Minus",     "Equal",     "Quote",       "Comma",        "Period",
    "Slash",     "Semicolon", "Backquote", "Backslash", "BracketLeft", "BracketRight", "Home",
    "End",       "PageUp",    "PageDown",  "Insert",    "Delete",      "ArrowUp",      "ArrowDown",
    "ArrowLeft", "ArrowRight"};

// Checks three things: the shell's table matches the list in order, every name maps to a key whose
// name is the same string, and no two names share a key.
TEST(ParseShortcut, EveryListedKeyNameGivesItsOwnKey) {
  // The list counts 26 letters, 10 digits, 12 function keys and 24 others, which makes 72. Any
  // edit to the list trips this check first.
  ASSERT_EQ(kExpectedKeyNames.size(), 72u);
  // Copying the table keeps its order, so the comparison checks order as well as content.
  const std::vector<std::string> table(std::begin(shell::kKeyNames), std::end(shell::kKeyNames));
  EXPECT_EQ(table, kExpectedKeyNames);
  std::vector<shell::Key> seen;
  for (const auto& name : kExpectedKeyNames) {
    // A fixed "Alt" modifier keeps the modifier part valid, so only the key name decides the
    // result.
    const auto parsed = parse_shortcut(HotkeyConfig{{"Alt"}, name});
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(shell::key_name(parsed->key), name);
    // Each parsed key must not already be in seen. A collision means two names would register the
    // same key.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), parsed->key), 0) << name;
    seen.push_back(parsed->key);
  }
  // Near misses are no key names.
  for (const auto* name :
       {"keya", "KEYA", "A", "Key1", "Digit10", "F13", "Numpad1", "Escape", "ShiftLeft", ""}) {
    // Matching is case-sensitive and allows no aliases or extra keys. Modifier names such as
    // "ShiftLeft" are not key names, and the empty string is refused.
    EXPECT_FALSE(shell::key_from_name(name).has_value()) << name;
  }
}

// Modifiers are checked before the key, and only the first unknown modifier is reported. For
// example, {"Win"} with "Numpad1" reports Win, and {"Control", "Win", "Super"} never reaches
// Super. Names are not trimmed or case-folded, so " Control" appears in the message with its
// leading space, giving two spaces.
TEST(ParseShortcut, RefusesTheFirstUnknownModifierThenAnUnknownKey) {
  struct Case {
    std::vector<std::string> modifiers;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{"control"}, "KeyE", "Unsupported modifier: control"},
      {{"Control", "Win", "Super"}, "KeyE", "Unsupported modifier: Win"},
      {{"Win"}, "Numpad1", "Unsupported modifier: Win"},
      {{"Ctrl"}, "KeyE", "Unsupported modifier: Ctrl"},
      {{" Control"}, "KeyE", "Unsupported modifier:  Control"},
      {{""}, "KeyE", "Unsupported modifier: "},
      {{"ShiftLeft", "LeftShift"}, "KeyE", "Unsupported modifier: LeftShift"},
      {{"Control"}, "", "Unsupported key code: "},
      {{"Control"}, "keye", "Unsupported key code: keye"},
      {{"Control"}, "KeyE ", "Unsupported key code: KeyE "},
      {{"Control"}, "E", "Unsupported key code: E"},
      {{"Control"}, "Escape", "Unsupported key code: Escape"},
      {{"Control"}, "Numpad1", "Unsupported key code: Numpad1"},
      {{"Control"}, "F13", "Unsupported key code: F13"},
      {{"Control"}, "Backspace", "Unsupported key code: Backspace"},
      {{"Control"}, "CapsLock", "Unsupported key code: CapsLock"},
      {{"Control"}, "PrintScreen", "Unsupported key code: PrintScreen"},
  };
  for (const auto& c : cases) {
    // The error is the bare message string, with no prefix added by the parser.
    EXPECT_EQ(parse_shortcut(HotkeyConfig{c.modifiers, c.code}), std::unexpected(c.message)) << c.message;
  }
}

// --- Registration and the two commands

class ShortcutCommandTest : public ::testing::Test {
 protected:
  // Each test gets a new app, so held shortcuts, windows and the data folder do not carry over
  // between tests.
  HotkeyApp t;
};

TEST_F(ShortcutCommandTest, RegisteringReplacesTheHeldShortcutAndBindsTheHandler) {
  t.start();
  ASSERT_TRUE(register_shortcut(t.handle(), fallback_shortcut()).has_value());
  ASSERT_TRUE(register_shortcut(t.handle(), keys(kAlt, "F5")).has_value());
  // After two successful registrations only the second is held, which shows that registering first
  // drops what was held.
  const auto held = t.backend->shortcuts();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].keys, keys(kAlt, "F5"));

  // The bound handler is the hotkey handler: with no game running a press
  // brings the main window to the front.
  ASSERT_TRUE(t.backend->press_shortcut());
  EXPECT_EQ(t.backend->window("main")->ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// Each facility error is returned with a prefix naming the step that failed, followed by the
// facility's own text.
TEST_F(ShortcutCommandTest, RegistrationFailuresCarryTheFacilitysText) {
  t.start();
  ASSERT_TRUE(register_shortcut(t.handle(), fallback_shortcut()).has_value());

  // hold_shortcut makes the backend refuse these keys with the given text.
  t.backend->hold_shortcut(keys(kAlt, "F5"), "HotKey already registered: Alt+F5");
  EXPECT_EQ(register_shortcut(t.handle(), keys(kAlt, "F5")),
            std::unexpected(std::string("Failed to register shortcut: HotKey already registered: Alt+F5")));
  // The old shortcut was released before the refused registration, so nothing is held afterwards.
  EXPECT_TRUE(t.backend->shortcuts().empty());

  ASSERT_TRUE(register_shortcut(t.handle(), fallback_shortcut()).has_value());
  // When unregistration fails, the function returns before attempting the new registration.
  t.backend->fail_unregister("cannot release Control+Shift+KeyE");
  EXPECT_EQ(
      register_shortcut(t.handle(), keys(kMeta, "KeyQ")),
      std::unexpected(std::string("Failed to unregister shortcuts: cannot release Control+Shift+KeyE")));
  // Nothing is registered after a failed unregistration.
  for (const auto& record : t.backend->shortcuts()) EXPECT_NE(record.keys, keys(kMeta, "KeyQ"));
}

// get_hotkey returns the stored config without validating it. Here it holds a repeated modifier
// and an unsupported key, and both come back as stored.
TEST_F(ShortcutCommandTest, GetHotkeyCopiesTheSettingOrGivesTheDefaultWhenPoisoned) {
  t.start();
  const HotkeyConfig stored{{"Alt", "Alt"}, "Numpad1"};
  *t.states.hotkey_config->lock() = stored;
  EXPECT_EQ(get_hotkey(*t.states.hotkey_config), stored);
  // The compact JSON form keeps the field order modifiers, then code, and keeps the repeated
  // "Alt".
  EXPECT_EQ(hotkey_config_value(get_hotkey(*t.states.hotkey_config)).dump(),
            R"({"modifiers":["Alt","Alt"],"code":"Numpad1"})");

  // With the lock poisoned, get_hotkey gives the default setting instead of an error.
  testing::poison(*t.states.hotkey_config);
  EXPECT_EQ(get_hotkey(*t.states.hotkey_config), default_hotkey_config());
}

TEST_F(ShortcutCommandTest, SetHotkeySavesStoresAndRegistersTheSettingAsSent) {
  // The data directory does not exist yet: it is created, parents included.
  const auto data_dir = t.dir.path() / "roaming" / "com.velmor.tarrow";
  // The app is started with a data folder that does not yet exist, so set_hotkey must create it.
  t.start(data_dir);
  const HotkeyConfig sent{{"Control", "Control", "ShiftLeft"}, "KeyA"};
  ASSERT_TRUE(set_hotkey(t.handle(), sent, *t.states.hotkey_config).has_value());

  // The file is pretty JSON with two-space indentation and no trailing newline. It holds the
  // modifiers exactly as sent, including the repeated "Control".
  EXPECT_EQ(read_file(data_dir / "hotkey.json"),
            "{\n  \"modifiers\": [\n    \"Control\",\n    \"Control\",\n    \"ShiftLeft\"\n  ],\n"
            "  \"code\": \"KeyA\"\n}");
  // The stored setting is the config as sent, not a normalized form.
  EXPECT_EQ(*t.states.hotkey_config->lock(), sent);
  const auto held = t.backend->shortcuts();
  ASSERT_EQ(held.size(), 1u);
  // The registered shortcut is the parsed form, with the repeats folded into Control+Shift.
  EXPECT_EQ(held[0].keys, keys(kControlShift, "KeyA"));

  // A second change replaces all three.
  ASSERT_TRUE(set_hotkey(t.handle(), HotkeyConfig{{}, "F5"}, *t.states.hotkey_config).has_value());
  // The whole file is rewritten, so the empty modifier list replaces the earlier three entries.
  EXPECT_EQ(read_file(data_dir / "hotkey.json"), "{\n  \"modifiers\": [],\n  \"code\": \"F5\"\n}");
  EXPECT_EQ(*t.states.hotkey_config->lock(), (HotkeyConfig{{}, "F5"}));
  ASSERT_EQ(t.backend->shortcuts().size(), 1u);
  // A key with no modifiers registers with an empty mask.
  EXPECT_EQ(t.backend->shortcuts()[0].keys, keys(0, "F5"));
}

// A setting file that the user keeps elsewhere behind a link, readable by
// its owner alone: the change lands in the linked file, the link stays.
TEST_F(ShortcutCommandTest, SetHotkeyWritesThroughALinkAndKeepsTheFilesMode) {
  const auto kept = t.dir.path() / "kept";
  std::filesystem::create_directories(kept);
  std::filesystem::create_directories(t.data_dir());
  // The linked file starts with other content, so the later read proves it was rewritten.
  write_file(kept / "hotkey.json", "{}");
  std::filesystem::permissions(kept / "hotkey.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The setting path itself is the link, and kept/hotkey.json is its target.
  std::filesystem::create_symlink(kept / "hotkey.json", t.file());
  t.start();
  ASSERT_TRUE(set_hotkey(t.handle(), HotkeyConfig{{}, "F5"}, *t.states.hotkey_config).has_value());

  // The link is still a link, so the write went through it instead of putting a new file in its
  // place.
  EXPECT_TRUE(std::filesystem::is_symlink(t.file()));
  EXPECT_EQ(read_file(kept / "hotkey.json"), "{\n  \"modifiers\": [],\n  \"code\": \"F5\"\n}");
  // The owner-only mode set above must survive the rewrite.
  EXPECT_EQ(std::filesystem::status(kept / "hotkey.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// What each failing step leaves in the file, the stored setting and the
// facility. Before the change the setting Control+Shift+E is in all three.
enum class Left { Old, New };
// Old means only the fallback shortcut is held. None means nothing is held. NotNew means the new
// shortcut is not held, whatever else is.
enum class Held { Old, None, NotNew };

// One failing step of set_hotkey, with the message expected and what the file, the stored setting
// and the backend must hold afterwards.
struct SetFailureCase {
  std::string name;
  HotkeyConfig config;
  // When set, its result replaces the data-folder resolution given to start. std::nullopt keeps
  // the app's own folder.
  std::function<std::optional<shell::PathResolver::PathResult>(HotkeyApp&)> data_dir;  // before the build
  std::function<void(HotkeyApp&)> arrange;                                             // after the build
  std::string message;
  bool message_is_prefix;  // the rest is the system's own error text
  Left file;
  Left stored;
  Held held;
  std::function<void(HotkeyApp&)> check = nullptr;  // what else must stay as it was
};
// Makes gtest print a case by its name instead of as raw bytes.
void PrintTo(const SetFailureCase& c, std::ostream* os) { *os << c.name; }

const HotkeyConfig kNew{{"Alt"}, "F5"};
// The old file is the default setting in the same pretty form set_hotkey writes. This matches the
// fallback shortcut that the test registers.
const std::string kOldFile = *hotkey_config_to_pretty_json(default_hotkey_config());
const std::string kNewFile = *hotkey_config_to_pretty_json(kNew);

class SetHotkeyFailureTest : public ::testing::TestWithParam<SetFailureCase> {};

// A new app is built per case, because some cases must choose the data folder before start.
TEST_P(SetHotkeyFailureTest, StopsAtTheFailingStepAndLeavesTheLaterPlacesAlone) {
  const auto& c = GetParam();
  HotkeyApp t;
  // The file is written before start, so all three places hold Control+Shift+E before the change.
  write_file(t.file(), kOldFile);
  t.start(c.data_dir ? c.data_dir(t) : std::nullopt);
  // This registration makes the backend hold the old shortcut, which is the state the Held values
  // are measured against.
  ASSERT_TRUE(register_shortcut(t.handle(), fallback_shortcut()).has_value());
  if (c.arrange) c.arrange(t);

  const auto result = set_hotkey(t.handle(), c.config, *t.states.hotkey_config);
  ASSERT_FALSE(result.has_value());
  // For system errors only the prefix is fixed, and it must be followed by some text.
  if (c.message_is_prefix) {
    EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
    EXPECT_GT(result.error().size(), c.message.size()) << result.error();
  } else {
    EXPECT_EQ(result.error(), c.message);
  }

  // A FIFO, a directory or a link to a device is not a regular file. Such a thing must still be
  // present, and a case may only expect the old content there.
  if (std::filesystem::is_regular_file(t.file())) {
    EXPECT_EQ(read_file(t.file()), c.file == Left::Old ? kOldFile : kNewFile);
  } else {
    EXPECT_EQ(c.file, Left::Old) << "the file is gone";
  }
  // No temporary is left beside the file.
  if (std::filesystem::is_directory(t.data_dir())) {
    for (const auto& entry : std::filesystem::directory_iterator(t.data_dir())) {
      EXPECT_EQ(entry.path().filename(), "hotkey.json");
    }
  }
  // The value under the lock, read also when the lock is poisoned.
  EXPECT_EQ(*t.states.hotkey_config->lock(), c.stored == Left::Old ? default_hotkey_config() : c.config);

  const auto held = t.backend->shortcuts();
  switch (c.held) {
    case Held::Old:
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].keys, fallback_shortcut());
      break;
    case Held::None:
      EXPECT_TRUE(held.empty());
      break;
    case Held::NotNew:
      // NotNew is used only with a config that parses, so dereferencing parse_shortcut's result is
      // valid.
      for (const auto& record : held) EXPECT_NE(record.keys, *parse_shortcut(c.config));
      break;
  }
  if (c.check) c.check(t);
}

// Each instance is named after its case, as the lambda at the end returns.
INSTANTIATE_TEST_SUITE_P(
    Steps, SetHotkeyFailureTest,
    ::testing::Values(
        SetFailureCase{"UnsupportedModifier",
                       {{"control"}, "KeyE"},
                       nullptr,
                       nullptr,
                       "Unsupported modifier: control",
                       false,
                       Left::Old,
                       Left::Old,
                       Held::Old},
        SetFailureCase{"UnsupportedKeyCode",
                       {{"Control"}, "Numpad1"},
                       nullptr,
                       nullptr,
                       "Unsupported key code: Numpad1",
                       false,
                       Left::Old,
                       Left::Old,
                       Held::Old},
        SetFailureCase{"DataDirectoryUnresolvable", kNew,
                       [](HotkeyApp&) { return shell::PathResolver::PathResult(std::unexpected("no home")); },
                       nullptr, "Failed to resolve app data dir: no home", false, Left::Old, Left::Old,
                       Held::Old},
        SetFailureCase{"FolderCannotBeCreated", kNew,
                       [](HotkeyApp& t) {
                         // A file stands where a folder of the path should be.
                         write_file(t.dir / "blocker", "a file");
                         // The path runs through a regular file, so creating its folders fails.
                         // The check afterwards confirms that the file was not replaced.
                         return shell::PathResolver::PathResult(t.dir / "blocker" / "data");
                       },
                       nullptr, "Failed to create config dir: ", true, Left::Old, Left::Old, Held::Old,
                       [](HotkeyApp& t) { EXPECT_EQ(read_file(t.dir / "blocker"), "a file"); }},
        SetFailureCase{"FileCannotBeWritten", kNew, nullptr,
                       [](HotkeyApp& t) {
                         std::filesystem::remove(t.file());
                         // A directory with contents stands at the file's path, so the write fails
                         // and the directory is kept.
                         std::filesystem::create_directories(t.file() / "inside");
                       },
                       "Failed to write hotkey config: ", true, Left::Old, Left::Old, Held::Old,
                       [](HotkeyApp& t) { EXPECT_TRUE(std::filesystem::is_directory(t.file() / "inside")); }},
        // Something other than a regular file at the path is refused and
        // kept, not replaced: a FIFO, and a link to a device (to a FIFO
        // where the machine allows no device node).
        SetFailureCase{"FileIsAFifo", kNew, nullptr,
                       [](HotkeyApp& t) {
                         std::filesystem::remove(t.file());
                         // An open for writing on a FIFO with no reader could block, so this case
                         // also shows that the write does not wait.
                         ASSERT_EQ(::mkfifo(t.file().c_str(), 0600), 0);
                       },
                       "Failed to write hotkey config: not a regular file", false, Left::Old, Left::Old,
                       Held::Old, [](HotkeyApp& t) { EXPECT_TRUE(std::filesystem::is_fifo(t.file())); }},
        SetFailureCase{"FileIsALinkToADevice", kNew, nullptr,
                       [](HotkeyApp& t) {
                         std::filesystem::remove(t.file());
                         // The null device's numbers, in the test's own folder.
                         if (::mknod((t.dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                           // Where creating a device node is not permitted, a FIFO stands in its
                           // place.
                           ASSERT_EQ(::mkfifo((t.dir / "device").c_str(), 0600), 0);
                         }
                         std::filesystem::create_symlink(t.dir / "device", t.file());
                       },
                       "Failed to write hotkey config: not a regular file", false, Left::Old, Left::Old,
                       Held::Old,
                       [](HotkeyApp& t) {
                         EXPECT_TRUE(std::filesystem::is_symlink(t.file()));
                         // Either kind of target is accepted, depending on which branch above made
                         // it.
                         EXPECT_TRUE(std::filesystem::is_character_file(t.dir / "device") ||
                                     std::filesystem::is_fifo(t.dir / "device"));
                       }},
        SetFailureCase{"StatePoisoned", kNew, nullptr,
                       [](HotkeyApp& t) { testing::poison(*t.states.hotkey_config); },
                       "Failed to update hotkey config state", false, Left::New, Left::Old, Held::Old},
        SetFailureCase{"UnregisterRefused", kNew, nullptr,
                       [](HotkeyApp& t) { t.backend->fail_unregister("cannot release Control+Shift+KeyE"); },
                       "Failed to unregister shortcuts: cannot release Control+Shift+KeyE", false, Left::New,
                       Left::New, Held::NotNew},
        SetFailureCase{"RegisterRefused", kNew, nullptr,
                       [](HotkeyApp& t) {
                         t.backend->hold_shortcut(keys(kAlt, "F5"), "HotKey already registered: Alt+F5");
                       },
                       "Failed to register shortcut: HotKey already registered: Alt+F5", false, Left::New,
                       Left::New, Held::None}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarrow::hotkey
