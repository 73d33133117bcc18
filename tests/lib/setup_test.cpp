/*
 * Tests the start-up setup step on a headless app. Each test builds a LibApp, may seed hotkey.json
 * or the hotkey state first, runs app_setup as the setup hook, and then checks the overlay window,
 * the captured stderr, the log file and the global shortcuts the backend holds. The resource
 * directory is created empty, so every start prints and logs that the reader could not be found,
 * and the tests compare against those lines. The last test checks the window-event rule, which
 * turns a close request into a hide only for the window labelled exactly "overlay".
 */
#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include "lib_app.hpp"

namespace tarrow {
namespace {

using testing::LibApp;

// Control+Shift plus the named key. The name must be one that key_from_name resolves, because its
// result is dereferenced.
shell::ShortcutKeys ctrl_shift(std::string_view key) {
  return {shell::kControl | shell::kShift, *shell::key_from_name(key)};
}

// start() hands setup the bridge and hotkey-config states from LibApp's own shared states, so the
// tests read back the very objects that setup wrote.
class SetupTest : public ::testing::Test {
 protected:
  // Runs the setup step with the bridge on an ephemeral port.
  void start() {
    t.start([this](const shell::AppHandle& app) {
      SetupOptions options;
      // Port 0 lets the system pick a free port, so runs never compete for a fixed one.
      options.bridge.port = 0;
      return app_setup(app,
                       {t.states.latest_bridge_payload, t.states.pending_import, t.states.latest_auth_code,
                        t.states.hotkey_config},
                       options);
    });
  }
  LibApp t;
};

TEST_F(SetupTest, WithoutAReaderHidesTheOverlayLogsAndStillRegistersTheHotkey) {
  ::testing::internal::CaptureStderr();
  start();
  const std::string err = ::testing::internal::GetCapturedStderr();

  auto overlay = t.backend->window("overlay");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_FALSE(overlay->visible);
  ASSERT_FALSE(overlay->ops.empty()) << "the setup step did nothing to the overlay";
  EXPECT_EQ(overlay->ops.front(), "hide");

  // The stderr line and both log lines come from the reader failing to start. The log is compared
  // without its "[seconds] " stamps.
  EXPECT_NE(err.find("Failed to start reader server: Could not find bundled Quillon.exe.\n"),
            std::string::npos);
  EXPECT_EQ(testing::without_times(t.log()),
            "Could not find bundled Quillon.exe.\nReader server failed to start: Could not find bundled "
            "Quillon.exe.\n");

  auto shortcuts = t.backend->shortcuts();
  ASSERT_EQ(shortcuts.size(), 1u);
  // With no stored setting, the default Control+Shift+KeyE is both registered and kept as the
  // config.
  EXPECT_EQ(shortcuts[0].keys, ctrl_shift("KeyE"));
  EXPECT_EQ(*t.states.hotkey_config->lock(), hotkey::default_hotkey_config());
}

// A stored Control+Numpad1 cannot be registered, so Control+Shift+KeyE is registered instead. The
// stored value stays in the state and is what get_hotkey returns.
TEST_F(SetupTest, UnconvertibleStoredSettingIsKeptWhileTheFallbackIsRegistered) {
  testing::write_file(t.data_dir() / "hotkey.json", R"({"modifiers":["Control"],"code":"Numpad1"})");
  ::testing::internal::CaptureStderr();
  start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only what every start without a reader says: nothing about the setting
  // or the shortcut.
  EXPECT_EQ(err, "Failed to start reader server: Could not find bundled Quillon.exe.\n");
  EXPECT_EQ(testing::without_times(t.log()),
            "Could not find bundled Quillon.exe.\nReader server failed to start: Could not find bundled "
            "Quillon.exe.\n");

  EXPECT_EQ(*t.states.hotkey_config->lock(), (hotkey::HotkeyConfig{{"Control"}, "Numpad1"}));
  ASSERT_EQ(t.backend->shortcuts().size(), 1u);
  EXPECT_EQ(t.backend->shortcuts()[0].keys, ctrl_shift("KeyE"));
  EXPECT_EQ(t.backend->invoke("main", "get_hotkey"),
            shell::Json({{"modifiers", {"Control"}}, {"code", "Numpad1"}}));
}

TEST_F(SetupTest, AStoredSettingIsRegistered) {
  testing::write_file(t.data_dir() / "hotkey.json", R"({"modifiers":["Alt"],"code":"F5"})");
  ::testing::internal::CaptureStderr();
  start();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(t.backend->shortcuts().size(), 1u);
  EXPECT_EQ(t.backend->shortcuts()[0].keys, (shell::ShortcutKeys{shell::kAlt, *shell::key_from_name("F5")}));
}

TEST_F(SetupTest, ARefusedShortcutIsPrintedAndLogged) {
  // The backend refuses Control+Shift+KeyE with this message, so nothing is registered and the
  // config stays at its default.
  t.backend->hold_shortcut(ctrl_shift("KeyE"), "HotKey already registered: Control+Shift+KeyE");
  ::testing::internal::CaptureStderr();
  start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to register global shortcut: Failed to register shortcut: HotKey already "
                     "registered: Control+Shift+KeyE\n"),
            std::string::npos)
      << err;
  EXPECT_NE(t.log().find("] Global shortcut registration failed: Failed to register shortcut: HotKey already "
                         "registered: Control+Shift+KeyE\n"),
            std::string::npos);
  EXPECT_TRUE(t.backend->shortcuts().empty());
  EXPECT_EQ(*t.states.hotkey_config->lock(), hotkey::default_hotkey_config());
}

// The state is poisoned while it holds Meta+KeyQ. Setup still registers Alt+F5 from the file, but
// its write to the state is skipped.
TEST_F(SetupTest, PoisonedSettingStateDiscardsTheLoadedSettingButStillRegisters) {
  testing::write_file(t.data_dir() / "hotkey.json", R"({"modifiers":["Alt"],"code":"F5"})");
  *t.states.hotkey_config->lock() = hotkey::HotkeyConfig{{"Meta"}, "KeyQ"};
  testing::poison(*t.states.hotkey_config);
  ::testing::internal::CaptureStderr();
  start();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*t.states.hotkey_config->lock(), (hotkey::HotkeyConfig{{"Meta"}, "KeyQ"}));
  ASSERT_EQ(t.backend->shortcuts().size(), 1u);
  EXPECT_EQ(t.backend->shortcuts()[0].keys, (shell::ShortcutKeys{shell::kAlt, *shell::key_from_name("F5")}));
}

TEST(WindowRule, OnlyACloseRequestOnOverlayIsTurnedIntoAHide) {
  LibApp t;
  t.start();
  auto app = t.handle();
  // "Overlay" differs only by case and "overlay2" only by a suffix, so these windows show that the
  // rule matches the exact label alone.
  for (const char* label : {"Overlay", "overlay2"}) {
    shell::WindowConfig config;
    config.label = label;
    ASSERT_TRUE(app.create_window(config).has_value());
  }

  t.backend->request_close("overlay");
  t.backend->request_close("overlay");  // already hidden: stays, hidden
  auto overlay = t.backend->window("overlay");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_FALSE(overlay->visible);

  // These windows really close, while "overlay" stays open but hidden.
  t.backend->request_close("Overlay");
  t.backend->request_close("overlay2");
  t.backend->request_close("main");
  EXPECT_FALSE(t.backend->window("Overlay").has_value());
  EXPECT_FALSE(t.backend->window("overlay2").has_value());
  EXPECT_FALSE(t.backend->window("main").has_value());
  EXPECT_TRUE(t.backend->window("overlay").has_value());
}

}  // namespace
}  // namespace tarrow
