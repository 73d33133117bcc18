// Key events in an app page of the GTK backend, keys pressed by keycode on an
// X server with the German layout: the Win keys and AltGr as the web's
// standard has them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "shell/system_backend.hpp"
// Xlib last: its macros must not reach the headers above.
#include "private_x.hpp"
#include "x_client.hpp"

namespace tarrow::shell::gtk_test {
namespace {

// Each key event, as the page sees it, goes to the test in order.
const char* kKeyPage = R"JS(
const T = window.__TARROW__;
const send = (event) => T.invoke("record", { key: "key", value: [
  event.type, event.code, event.altKey, event.metaKey,
  event.getModifierState("Alt"), event.getModifierState("Meta") ] });
window.addEventListener("keydown", send);
window.addEventListener("keyup", send);
window.addEventListener("blur", () => T.invoke("record", { key: "blur" }));
T.invoke("record", { key: "ready" });
)JS";

TARROW_SCENARIO(key_page) {
  Builder builder(make_system_backend());
  PathOverrides paths;
  paths.app_data_dir = PathResolver::PathResult(dir / "data" / "com.velmor.tarrow");
  builder.paths(paths).invoke_handler([rec](Invoke& call) {
    if (call.command != "record") return false;
    rec.record(call.args.at("key").get<std::string>(), call.args.value("value", Json()));
    call.resolve(nullptr);
    return true;
  });
  auto app = builder.build(fixture_context(kKeyPage));
  if (!app) _exit(3);
  app->run();
  _exit(98);
}

std::vector<Json> key_events(const Scenario& app) {
  std::vector<Json> out;
  for (const auto& [key, value] : app.records()) {
    if (key == "key") out.push_back(value);
  }
  return out;
}

std::size_t records_of(const Scenario& app, const std::string& name) {
  std::size_t n = 0;
  for (const auto& [key, value] : app.records()) n += key == name ? 1 : 0;
  return n;
}

TEST(KeyEvents, WinKeysAndAltGrAreReportedAsTheStandardHasThem) {
  constexpr unsigned kSuperL = 133, kSuperR = 134, kAltL = 64, kAltGr = 108, kK = 45, kE = 26;
  PrivateXServer server("de");
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  ASSERT_EQ(keyboard.symbol(kAltGr), static_cast<KeySym>(XK_ISO_Level3_Shift));
  ASSERT_EQ(keyboard.symbol(kSuperL), static_cast<KeySym>(XK_Super_L));
  Scenario app("key_page");
  ASSERT_TRUE(app.wait_for("ready"));
  XClient x;
  const auto window = x.window("Tarrow");
  ASSERT_TRUE(window);
  const auto focus = [&](::Window id) {
    XSetInputFocus(x.display(), id, RevertToParent, CurrentTime);
    XSync(x.display(), False);
  };
  focus(window->id);
  // The page has the focus once its keys arrive.
  keyboard.press({}, kE);
  ASSERT_TRUE(wait_until([&] { return key_events(app).size() == 2; }));

  keyboard.press({kSuperL}, kK);
  keyboard.press({}, kSuperR);
  keyboard.press({kAltGr}, kE);
  keyboard.press({kAltL}, kE);
  // A Win key let go while another window has the focus is no longer down
  // when the page has it again.
  XTestFakeKeyEvent(keyboard.display(), kSuperL, True, CurrentTime);
  XSync(keyboard.display(), False);
  ASSERT_TRUE(wait_until([&] { return key_events(app).size() == 17; }));
  // The page may have lost the focus before (while the window came up); this
  // waits for the loss that comes now, before the key goes up elsewhere.
  const std::size_t blurs = records_of(app, "blur");
  focus(None);
  ASSERT_TRUE(wait_until([&] { return records_of(app, "blur") > blurs; }));
  XTestFakeKeyEvent(keyboard.display(), kSuperL, False, CurrentTime);
  XSync(keyboard.display(), False);
  focus(window->id);
  keyboard.press({}, kK);

  using J = Json;
  const std::vector<Json> expected{
      // type, code, altKey, metaKey, getModifierState("Alt"), getModifierState("Meta")
      J{"keydown", "KeyE", false, false, false, false},
      J{"keyup", "KeyE", false, false, false, false},
      J{"keydown", "MetaLeft", false, true, false, true},
      J{"keydown", "KeyK", false, true, false, true},
      J{"keyup", "KeyK", false, true, false, true},
      J{"keyup", "MetaLeft", false, false, false, false},
      J{"keydown", "MetaRight", false, true, false, true},
      J{"keyup", "MetaRight", false, false, false, false},
      J{"keydown", "AltRight", true, false, true, false},
      J{"keydown", "KeyE", true, false, true, false},
      J{"keyup", "KeyE", true, false, true, false},
      J{"keyup", "AltRight", false, false, false, false},
      J{"keydown", "AltLeft", true, false, true, false},
      J{"keydown", "KeyE", true, false, true, false},
      J{"keyup", "KeyE", true, false, true, false},
      J{"keyup", "AltLeft", true, false, true, false},
      J{"keydown", "MetaLeft", false, true, false, true},
      J{"keydown", "KeyK", false, false, false, false},
      J{"keyup", "KeyK", false, false, false, false},
  };
  EXPECT_TRUE(wait_until([&] { return key_events(app).size() >= expected.size(); }));
  EXPECT_EQ(key_events(app), expected);
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
