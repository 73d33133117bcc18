/*
 * Runs the one-time start-up work in order: hide the overlay, start the bridge server with its
 * three shared states, start the reader server, then load the stored hotkey, put it in the shared
 * setting and register it. Reader-server and shortcut failures are printed and written to the app
 * log without stopping setup. handle_window_event turns a close request on the overlay into a
 * hide.
 */
#include "lib/setup.hpp"

#include "app_log/app_log.hpp"
#include "common/print.hpp"
#include "config/window_labels.hpp"
#include "hotkey/shortcut.hpp"

namespace tarrow {

void hide_overlay_window(const shell::AppHandle& app) {
  if (auto overlay = app.get_window(config::kOverlayWindowLabel)) {
    (void)overlay->hide();
  }
}

shell::Result app_setup(const shell::AppHandle& app, SetupStates states, const SetupOptions& options) {
  hide_overlay_window(app);

  bridge::start_bridge_server(bridge::BridgeContext{app, states.latest_bridge_payload, states.pending_import,
                                                    states.latest_auth_code},
                              options.bridge);

  if (auto started = live_reader::start_reader_server(app, options.watchdog); !started) {
    err_line("Failed to start reader server: {}", started.error());
    write_app_log(app, fmt::format("Reader server failed to start: {}", started.error()));
  }

  hotkey::HotkeyConfig loaded = hotkey::load_hotkey_config(app);
  // A stored setting that cannot be converted stays in memory (and is shown)
  // while the fallback Control+Shift+E is registered in its place.
  const auto parsed = hotkey::parse_shortcut(loaded);
  const hotkey::ShortcutKeys keys = parsed ? *parsed : hotkey::fallback_shortcut();
  {
    auto lock = states.hotkey_config->lock();
    // A poisoned setting lock keeps the earlier setting in memory while the loaded keys are still
    // registered.
    if (!lock.poisoned()) *lock = std::move(loaded);
  }
  if (auto registered = hotkey::register_shortcut(app, keys); !registered) {
    err_line("Failed to register global shortcut: {}", registered.error());
    write_app_log(app, fmt::format("Global shortcut registration failed: {}", registered.error()));
  }
  return {};
}

void handle_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEventKind::CloseRequested && window.label() == config::kOverlayWindowLabel) {
    (void)window.hide();
    // Preventing the close keeps the overlay window in existence after it is hidden.
    event.prevent_close();
  }
}

}  // namespace tarrow
