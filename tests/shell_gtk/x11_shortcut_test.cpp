// The X11 global-shortcut facility on X servers of the test's own: keys
// pressed by their keycode (XTest) under the US and the German layout, with
// the lock modifiers on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "shell/system_backend.hpp"
// Xlib last: its macros must not reach the headers above.
#include "private_x.hpp"
#include "x_client.hpp"

namespace tarrow::shell::gtk_test {
namespace {

namespace fs = std::filesystem;

// Keycodes of a PC keyboard on an evdev X server, by the key's place.
constexpr unsigned kControlL = 37;
constexpr unsigned kShiftL = 50;
constexpr unsigned kAltL = 64;

struct Place {
  const char* name;
  unsigned keycode;
  KeySym us_symbol;  // what the US layout prints on that key
};

// The 72 key names, each with the keycode of its place.
const Place kPlaces[] = {
    {"KeyA", 38, XK_a},           {"KeyB", 56, XK_b},          {"KeyC", 54, XK_c},
    {"KeyD", 40, XK_d},           {"KeyE", 26, XK_e},          {"KeyF", 41, XK_f},
    {"KeyG", 42, XK_g},           {"KeyH", 43, XK_h},          {"KeyI", 31, XK_i},
    {"KeyJ", 44, XK_j},           {"KeyK", 45, XK_k},          {"KeyL", 46, XK_l},
    {"KeyM", 58, XK_m},           {"KeyN", 57, XK_n},          {"KeyO", 32, XK_o},
    {"KeyP", 33, XK_p},           {"KeyQ", 24, XK_q},          {"KeyR", 27, XK_r},
    {"KeyS", 39, XK_s},           {"KeyT", 28, XK_t},          {"KeyU", 30, XK_u},
    {"KeyV", 55, XK_v},           {"KeyW", 25, XK_w},          {"KeyX", 53, XK_x},
    {"KeyY", 29, XK_y},           {"KeyZ", 52, XK_z},          {"Digit0", 19, XK_0},
    {"Digit1", 10, XK_1},         {"Digit2", 11, XK_2},        {"Digit3", 12, XK_3},
    {"Digit4", 13, XK_4},         {"Digit5", 14, XK_5},        {"Digit6", 15, XK_6},
    {"Digit7", 16, XK_7},         {"Digit8", 17, XK_8},        {"Digit9", 18, XK_9},
    {"F1", 67, XK_F1},            {"F2", 68, XK_F2},           {"F3", 69, XK_F3},
    {"F4", 70, XK_F4},            {"F5", 71, XK_F5},           {"F6", 72, XK_F6},
    {"F7", 73, XK_F7},            {"F8", 74, XK_F8},           {"F9", 75, XK_F9},
    {"F10", 76, XK_F10},          {"F11", 95, XK_F11},         {"F12", 96, XK_F12},
    {"Space", 65, XK_space},      {"Enter", 36, XK_Return},    {"Tab", 23, XK_Tab},
    {"Minus", 20, XK_minus},      {"Equal", 21, XK_equal},     {"Quote", 48, XK_apostrophe},
    {"Comma", 59, XK_comma},      {"Period", 60, XK_period},   {"Slash", 61, XK_slash},
    {"Semicolon", 47, XK_semicolon}, {"Backquote", 49, XK_grave}, {"Backslash", 51, XK_backslash},
    {"BracketLeft", 34, XK_bracketleft}, {"BracketRight", 35, XK_bracketright}, {"Home", 110, XK_Home},
    {"End", 115, XK_End},         {"PageUp", 112, XK_Prior},   {"PageDown", 117, XK_Next},
    {"Insert", 118, XK_Insert},   {"Delete", 119, XK_Delete},  {"ArrowUp", 111, XK_Up},
    {"ArrowDown", 116, XK_Down},  {"ArrowLeft", 113, XK_Left}, {"ArrowRight", 114, XK_Right},
};
static_assert(std::size(kPlaces) == 72);

const Place& place(std::string_view name) {
  return *std::find_if(std::begin(kPlaces), std::end(kPlaces), [&](const Place& p) { return p.name == name; });
}

// Runs an application that registers `names` with `modifiers` at setup,
// records the registration failures under "registered" (an empty list when
// all worked), and records each press's key name under "pressed".
[[noreturn]] void run_shortcut_app(const fs::path& dir, const Recorder& rec, std::vector<std::string> names,
                                   std::uint8_t modifiers) {
  Builder builder(make_system_backend());
  PathOverrides paths;
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  builder.plugin(Plugin::global_shortcut()).paths(paths);
  builder.setup([rec, names, modifiers](const AppHandle& handle) {
    const auto handler = [rec](const AppHandle&, const ShortcutKeys& keys, ShortcutState state) {
      if (state == ShortcutState::Pressed) rec.record("pressed", std::string(key_name(keys.key)));
    };
    Json failures = Json::array();
    for (const auto& name : names) {
      const auto r = handle.global_shortcut().register_shortcut({modifiers, *key_from_name(name)}, handler);
      if (!r) failures.push_back(name + ": " + r.error());
    }
    rec.record("registered", failures);
    return Result{};
  });
  auto app = builder.build(testing::minimal_context());
  if (!app) {
    rec.record("build-error", app.error().message);
    _exit(3);
  }
  app->run();
  _exit(98);
}

std::vector<std::string> all_names() {
  std::vector<std::string> names;
  for (const auto& p : kPlaces) names.emplace_back(p.name);
  return names;
}

// Names whose US symbol sits on another key under the German layout, or on
// none (no plain grave accent on a German keyboard).
const std::vector<std::string> kMovedOnGerman{"KeyZ", "Semicolon", "BracketLeft", "Backquote"};

TARROW_SCENARIO(every_name_with_control_shift) { run_shortcut_app(dir, rec, all_names(), kControl | kShift); }
TARROW_SCENARIO(moved_on_german_with_control_alt) { run_shortcut_app(dir, rec, kMovedOnGerman, kControl | kAlt); }

// The key names of the presses recorded so far.
std::vector<std::string> presses(const Scenario& app) {
  std::vector<std::string> out;
  for (const auto& [key, value] : app.records()) {
    if (key == "pressed") out.push_back(value.get<std::string>());
  }
  return out;
}

// Waits until `count` presses are recorded (or the application ended); the
// presses then recorded.
std::vector<std::string> wait_for_presses(Scenario& app, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (presses(app).size() < count && !app.exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return presses(app);
}

TEST(X11Shortcut, EveryKeyNameFiresOnItsPlaceWithCapsLockAndNumLockOnOrOff) {
  PrivateXServer server;
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok()) << server.display();
  XClient x;
  ASSERT_TRUE(x.ok());
  const unsigned num_lock = x.num_lock_mask();
  ASSERT_NE(num_lock, 0u);
  // The table's keycodes are the places of the US keyboard on this server.
  for (const auto& p : kPlaces) EXPECT_EQ(keyboard.symbol(p.keycode), p.us_symbol) << p.name;
  ASSERT_EQ(keyboard.symbol(kControlL), static_cast<KeySym>(XK_Control_L));
  ASSERT_EQ(keyboard.symbol(kShiftL), static_cast<KeySym>(XK_Shift_L));

  const std::vector<std::string> names = all_names();
  Scenario app("every_name_with_control_shift");
  ASSERT_EQ(app.wait_for("registered", std::chrono::seconds(60)), Json::array());

  std::vector<std::string> expected;
  for (const unsigned locks : {0u, unsigned{LockMask}, num_lock, LockMask | num_lock}) {
    ASSERT_EQ(keyboard.lock(locks, num_lock), locks);
    for (const auto& p : kPlaces) keyboard.press({kControlL, kShiftL}, p.keycode);
    expected.insert(expected.end(), names.begin(), names.end());
    ASSERT_EQ(wait_for_presses(app, expected.size()), expected) << "locked modifiers " << locks;
  }
  // Without the shortcut's modifiers no key fires.
  keyboard.lock(0, num_lock);
  keyboard.press({kControlL}, place("KeyE").keycode);
  keyboard.press({}, place("KeyE").keycode);
  keyboard.press({kControlL, kShiftL}, place("KeyE").keycode);
  expected.emplace_back("KeyE");
  EXPECT_EQ(wait_for_presses(app, expected.size()), expected);
}

TEST(X11Shortcut, UnderAGermanLayoutThePlaceFiresNotTheKeyThatCarriesTheSameSymbol) {
  PrivateXServer server("de");
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok()) << server.display();
  // The layout is in force: the US Z place carries Y, and the US Y place Z.
  ASSERT_EQ(keyboard.symbol(place("KeyZ").keycode), static_cast<KeySym>(XK_y));
  ASSERT_EQ(keyboard.symbol(place("KeyY").keycode), static_cast<KeySym>(XK_z));
  ASSERT_EQ(keyboard.symbol(kAltL), static_cast<KeySym>(XK_Alt_L));

  const std::vector<std::string>& names = kMovedOnGerman;
  Scenario app("moved_on_german_with_control_alt");
  ASSERT_EQ(app.wait_for("registered", std::chrono::seconds(60)), Json::array());

  // First the keys that carry the names' US symbols on this layout: none fires.
  unsigned carriers = 0;
  for (const auto& name : names) {
    const Place& p = place(name);
    const KeyCode carrier = XKeysymToKeycode(keyboard.display(), p.us_symbol);
    if (carrier == 0) continue;
    ASSERT_NE(carrier, p.keycode) << name << " sits where the US layout has it";
    keyboard.press({kControlL, kAltL}, carrier);
    ++carriers;
  }
  EXPECT_EQ(carriers, 3u);
  // Then the places themselves, in order.
  for (const auto& name : names) keyboard.press({kControlL, kAltL}, place(name).keycode);
  EXPECT_EQ(wait_for_presses(app, names.size()), names);
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
