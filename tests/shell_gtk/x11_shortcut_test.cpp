// The X11 global-shortcut facility on X servers of the test's own: keys
// pressed by their keycode (XTest) under the US, German and French layouts,
// with the lock modifiers on and off, the modifier mapping changed while the
// application runs, and keys held down long enough to repeat.
#include <gdk/gdk.h>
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
constexpr unsigned kAltR = 108;  // AltGr (ISO_Level3_Shift) on German and French layouts

struct Place {
  const char* name;
  unsigned keycode;
  KeySym us_symbol;  // what the US layout prints on that key
};

// The 72 key names, each with the keycode of its place.
const Place kPlaces[] = {
    {"KeyA", 38, XK_a},
    {"KeyB", 56, XK_b},
    {"KeyC", 54, XK_c},
    {"KeyD", 40, XK_d},
    {"KeyE", 26, XK_e},
    {"KeyF", 41, XK_f},
    {"KeyG", 42, XK_g},
    {"KeyH", 43, XK_h},
    {"KeyI", 31, XK_i},
    {"KeyJ", 44, XK_j},
    {"KeyK", 45, XK_k},
    {"KeyL", 46, XK_l},
    {"KeyM", 58, XK_m},
    {"KeyN", 57, XK_n},
    {"KeyO", 32, XK_o},
    {"KeyP", 33, XK_p},
    {"KeyQ", 24, XK_q},
    {"KeyR", 27, XK_r},
    {"KeyS", 39, XK_s},
    {"KeyT", 28, XK_t},
    {"KeyU", 30, XK_u},
    {"KeyV", 55, XK_v},
    {"KeyW", 25, XK_w},
    {"KeyX", 53, XK_x},
    {"KeyY", 29, XK_y},
    {"KeyZ", 52, XK_z},
    {"Digit0", 19, XK_0},
    {"Digit1", 10, XK_1},
    {"Digit2", 11, XK_2},
    {"Digit3", 12, XK_3},
    {"Digit4", 13, XK_4},
    {"Digit5", 14, XK_5},
    {"Digit6", 15, XK_6},
    {"Digit7", 16, XK_7},
    {"Digit8", 17, XK_8},
    {"Digit9", 18, XK_9},
    {"F1", 67, XK_F1},
    {"F2", 68, XK_F2},
    {"F3", 69, XK_F3},
    {"F4", 70, XK_F4},
    {"F5", 71, XK_F5},
    {"F6", 72, XK_F6},
    {"F7", 73, XK_F7},
    {"F8", 74, XK_F8},
    {"F9", 75, XK_F9},
    {"F10", 76, XK_F10},
    {"F11", 95, XK_F11},
    {"F12", 96, XK_F12},
    {"Space", 65, XK_space},
    {"Enter", 36, XK_Return},
    {"Tab", 23, XK_Tab},
    {"Minus", 20, XK_minus},
    {"Equal", 21, XK_equal},
    {"Quote", 48, XK_apostrophe},
    {"Comma", 59, XK_comma},
    {"Period", 60, XK_period},
    {"Slash", 61, XK_slash},
    {"Semicolon", 47, XK_semicolon},
    {"Backquote", 49, XK_grave},
    {"Backslash", 51, XK_backslash},
    {"BracketLeft", 34, XK_bracketleft},
    {"BracketRight", 35, XK_bracketright},
    {"Home", 110, XK_Home},
    {"End", 115, XK_End},
    {"PageUp", 112, XK_Prior},
    {"PageDown", 117, XK_Next},
    {"Insert", 118, XK_Insert},
    {"Delete", 119, XK_Delete},
    {"ArrowUp", 111, XK_Up},
    {"ArrowDown", 116, XK_Down},
    {"ArrowLeft", 113, XK_Left},
    {"ArrowRight", 114, XK_Right},
};
static_assert(std::size(kPlaces) == 72);

const Place& place(std::string_view name) {
  return *std::find_if(std::begin(kPlaces), std::end(kPlaces),
                       [&](const Place& p) { return p.name == name; });
}

// Runs an application that registers `names` with `modifiers` at setup,
// records the registration failures under "registered" (an empty list when
// all worked), and records each press's key name under "pressed".
// Counts the presses of one key that reach the application from the X
// server, repeats included, ahead of the shortcut facility (which keeps them
// to itself), and records the count so far under "key-presses" at each of
// the key's releases.
struct PressCounter {
  unsigned keycode;
  Recorder rec;
  int presses = 0;
};

GdkFilterReturn count_presses(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(native);
  auto* counter = static_cast<PressCounter*>(data);
  if ((event->type == KeyPress || event->type == KeyRelease) && event->xkey.keycode == counter->keycode) {
    if (event->type == KeyPress) {
      ++counter->presses;
    } else {
      counter->rec.record("key-presses", counter->presses);
    }
  }
  return GDK_FILTER_CONTINUE;
}

// `counted_key`, when not 0, is the keycode whose presses are counted.
[[noreturn]] void run_shortcut_app(const fs::path& dir, const Recorder& rec, std::vector<std::string> names,
                                   std::uint8_t modifiers, unsigned counted_key = 0) {
  Builder builder(make_system_backend());
  PathOverrides paths;
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  builder.plugin(Plugin::global_shortcut()).paths(paths);
  builder.setup([rec, names, modifiers, counted_key](const AppHandle& handle) {
    // A filter for all windows runs before those of the root window.
    if (counted_key != 0) gdk_window_add_filter(nullptr, count_presses, new PressCounter{counted_key, rec});
    const auto handler = [rec](const AppHandle&, const ShortcutKeys& keys, ShortcutState state) {
      rec.record(state == ShortcutState::Pressed ? "pressed" : "released", std::string(key_name(keys.key)));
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
TARROW_SCENARIO(moved_on_german_with_control_alt) {
  run_shortcut_app(dir, rec, kMovedOnGerman, kControl | kAlt);
}
TARROW_SCENARIO(control_alt_e_and_q) { run_shortcut_app(dir, rec, {"KeyE", "KeyQ"}, kControl | kAlt); }
TARROW_SCENARIO(control_shift_e) { run_shortcut_app(dir, rec, {"KeyE"}, kControl | kShift); }
TARROW_SCENARIO(control_shift_e_counting_presses) {
  run_shortcut_app(dir, rec, {"KeyE"}, kControl | kShift, place("KeyE").keycode);
}

// Registers Control+Shift+KeyA at setup; each press of the shortcut in force
// replaces it by the next key of A, B, C, ... and records "registered" with
// the outcome, as a new setting does.
TARROW_SCENARIO(register_anew_on_each_press) {
  Builder builder(make_system_backend());
  PathOverrides paths;
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  builder.plugin(Plugin::global_shortcut()).paths(paths);
  struct Next {
    static void registration(const AppHandle& handle, const Recorder& rec, char letter) {
      const auto handler = [rec, letter](const AppHandle& h, const ShortcutKeys& keys, ShortcutState state) {
        if (state != ShortcutState::Pressed) return;
        rec.record("pressed", std::string(key_name(keys.key)));
        registration(h, rec, static_cast<char>(letter + 1));
      };
      const std::string name = std::string("Key") + letter;
      Result r = handle.global_shortcut().unregister_all();
      if (r)
        r = handle.global_shortcut().register_shortcut({kControl | kShift, *key_from_name(name)}, handler);
      rec.record("registered", r ? Json(name) : Json(r.error()));
    }
  };
  builder.setup([rec](const AppHandle& handle) {
    Next::registration(handle, rec, 'A');
    return Result{};
  });
  auto app = builder.build(testing::minimal_context());
  if (!app) _exit(3);
  app->run();
  _exit(98);
}

// The values recorded so far under `what` ("pressed", "released", "registered").
std::vector<Json> recorded(const Scenario& app, const std::string& what) {
  std::vector<Json> out;
  for (const auto& [key, value] : app.records()) {
    if (key == what) out.push_back(value);
  }
  return out;
}

// The key names of the presses recorded so far.
std::vector<std::string> presses(const Scenario& app) {
  std::vector<std::string> out;
  for (const auto& value : recorded(app, "pressed")) out.push_back(value.get<std::string>());
  return out;
}

// Waits until `count` values are recorded under `what` (or the application
// ended); the values then recorded.
std::vector<Json> wait_for_records(Scenario& app, const std::string& what, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recorded(app, what).size() < count && !app.exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return recorded(app, what);
}

std::vector<std::string> wait_for_presses(Scenario& app, std::size_t count) {
  wait_for_records(app, "pressed", count);
  return presses(app);
}

// Changes the modifier mapping of the server the way a user's xmodmap does.
void xmodmap(const std::string& display, std::initializer_list<const char*> expressions) {
  std::vector<std::string> argv{"xmodmap", "-display", display};
  for (const char* e : expressions) argv.insert(argv.end(), {"-e", e});
  ASSERT_EQ(run_program(argv), 0) << "xmodmap failed";
}

// The modifier bit of the first key that carries `symbol`, from the server's
// modifier mapping; 0 when none.
unsigned modifier_of(Keyboard& keyboard, KeySym symbol) {
  XModifierKeymap* map = XGetModifierMapping(keyboard.display());
  unsigned mask = 0;
  for (int m = 0; m < 8 && mask == 0; ++m) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode code = map->modifiermap[m * map->max_keypermod + k];
      if (code != 0 && XkbKeycodeToKeysym(keyboard.display(), code, 0, 0) == symbol) mask = 1u << m;
    }
  }
  XFreeModifiermap(map);
  return mask;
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

// The right Alt key is Alt_R on the US layout and AltGr (ISO_Level3_Shift, on
// its own modifier bit) on the German and French ones. The shortcut does not
// tell the two Alt keys apart, so both fire it on every layout.
TEST(X11Shortcut, EitherAltKeyFiresAnAltShortcutOnEveryLayout) {
  for (const auto& [layout, right_alt] :
       {std::pair{"us", KeySym{XK_Alt_R}}, std::pair{"de", KeySym{XK_ISO_Level3_Shift}},
        std::pair{"fr", KeySym{XK_ISO_Level3_Shift}}}) {
    PrivateXServer server(layout);
    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ok()) << server.display();
    ASSERT_EQ(keyboard.symbol(kAltR), right_alt) << layout;
    ASSERT_EQ(keyboard.symbol(kAltL), static_cast<KeySym>(XK_Alt_L)) << layout;
    Scenario app("control_alt_e_and_q");
    ASSERT_EQ(app.wait_for("registered", std::chrono::seconds(60)), Json::array()) << layout;

    const unsigned e = place("KeyE").keycode;
    keyboard.press({kControlL, kAltR}, e);
    keyboard.press({kControlL, kAltL}, e);
    keyboard.press({kAltR, kControlL}, e);
    // Without Control it is another combination; Q closes the row.
    keyboard.press({kAltR}, e);
    keyboard.press({kControlL, kAltL}, place("KeyQ").keycode);
    EXPECT_EQ(wait_for_presses(app, 4), (std::vector<std::string>{"KeyE", "KeyE", "KeyE", "KeyQ"})) << layout;
  }
}

// A key held down repeats (the server sends a press per repeat); the
// shortcut acts on the first press alone. Separate presses each act.
TEST(X11Shortcut, AHeldShortcutActsOnceAndSeparatePressesEachAct) {
  PrivateXServer server;
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok()) << server.display();
  // Keys repeat, starting 100 ms after a key goes down, then one every 20 ms.
  XAutoRepeatOn(keyboard.display());
  ASSERT_TRUE(XkbSetAutoRepeatRate(keyboard.display(), XkbUseCoreKbd, 100, 20));
  XSync(keyboard.display(), False);
  Scenario app("control_shift_e_counting_presses");
  ASSERT_EQ(app.wait_for("registered", std::chrono::seconds(60)), Json::array());

  const unsigned e = place("KeyE").keycode;
  // Held for a second: some 45 repeats. The server keeps the time.
  for (const unsigned key : {kControlL, kShiftL, e})
    XTestFakeKeyEvent(keyboard.display(), key, True, CurrentTime);
  XTestFakeKeyEvent(keyboard.display(), e, False, 1000);
  for (const unsigned key : {kShiftL, kControlL})
    XTestFakeKeyEvent(keyboard.display(), key, False, CurrentTime);
  XSync(keyboard.display(), False);
  ASSERT_EQ(wait_for_records(app, "released", 1).size(), 1u);
  // The server did repeat the key while it was held.
  const auto held_presses = wait_for_records(app, "key-presses", 1);
  ASSERT_EQ(held_presses.size(), 1u);
  EXPECT_GT(held_presses[0].get<int>(), 1) << "the key never repeated";
  EXPECT_EQ(presses(app), std::vector<std::string>{"KeyE"});

  // Five presses 200 ms apart, each released before the next.
  for (int i = 0; i < 5; ++i) {
    for (const unsigned key : {kControlL, kShiftL})
      XTestFakeKeyEvent(keyboard.display(), key, True, i ? 200 : 0);
    XTestFakeKeyEvent(keyboard.display(), e, True, CurrentTime);
    XTestFakeKeyEvent(keyboard.display(), e, False, CurrentTime);
    for (const unsigned key : {kShiftL, kControlL})
      XTestFakeKeyEvent(keyboard.display(), key, False, CurrentTime);
  }
  XSync(keyboard.display(), False);
  EXPECT_EQ(wait_for_records(app, "released", 6).size(), 6u);
  EXPECT_EQ(presses(app), std::vector<std::string>(6, "KeyE"));
}

// Every lock modifier of the keymap is ignored: Scroll Lock on Mod3 as well as
// Caps Lock and Num Lock, in every combination.
TEST(X11Shortcut, EveryLockModifierOfTheKeymapIsIgnored) {
  PrivateXServer server;
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok()) << server.display();
  xmodmap(server.display(), {"add mod3 = Scroll_Lock"});
  const unsigned num_lock = modifier_of(keyboard, XK_Num_Lock);
  const unsigned scroll_lock = modifier_of(keyboard, XK_Scroll_Lock);
  ASSERT_EQ(scroll_lock, unsigned{Mod3Mask});
  ASSERT_NE(num_lock, 0u);
  ASSERT_NE(num_lock, scroll_lock);
  Scenario app("control_shift_e");
  ASSERT_EQ(app.wait_for("registered", std::chrono::seconds(60)), Json::array());

  const unsigned all = LockMask | num_lock | scroll_lock;
  std::size_t count = 0;
  for (unsigned locks = 0; locks <= all; ++locks) {
    if ((locks & ~all) != 0) continue;
    ASSERT_EQ(keyboard.lock(locks, num_lock | scroll_lock), locks);
    keyboard.press({kControlL, kShiftL}, place("KeyE").keycode);
    ++count;
    EXPECT_EQ(wait_for_presses(app, count).size(), count) << "locked modifiers " << locks;
  }
  EXPECT_EQ(count, 8u);
}

// The lock modifiers are whatever the modifier mapping says when a shortcut
// is registered: Num Lock moved from Mod2 to Mod3 while the application runs.
TEST(X11Shortcut, LockModifiersAreLookedUpAtEachRegistration) {
  PrivateXServer server;
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok()) << server.display();
  ASSERT_EQ(modifier_of(keyboard, XK_Num_Lock), unsigned{Mod2Mask});
  Scenario app("register_anew_on_each_press");
  ASSERT_EQ(wait_for_records(app, "registered", 1), std::vector<Json>{"KeyA"});

  xmodmap(server.display(), {"remove mod2 = Num_Lock", "add mod3 = Num_Lock"});
  ASSERT_EQ(modifier_of(keyboard, XK_Num_Lock), unsigned{Mod3Mask});
  // A press of A registers B, now with the new mapping.
  keyboard.press({kControlL, kShiftL}, place("KeyA").keycode);
  ASSERT_EQ(wait_for_records(app, "registered", 2), (std::vector<Json>{"KeyA", "KeyB"}));
  ASSERT_EQ(keyboard.lock(Mod3Mask, Mod3Mask), unsigned{Mod3Mask});
  keyboard.press({kControlL, kShiftL}, place("KeyB").keycode);
  EXPECT_EQ(wait_for_presses(app, 2), (std::vector<std::string>{"KeyA", "KeyB"}));
  ASSERT_EQ(wait_for_records(app, "registered", 3).size(), 3u);
  keyboard.lock(0, Mod3Mask);
  keyboard.press({kControlL, kShiftL}, place("KeyC").keycode);
  EXPECT_EQ(wait_for_presses(app, 3), (std::vector<std::string>{"KeyA", "KeyB", "KeyC"}));
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
