// The setup step that runs once the event loop is ready, and the window rule
// that keeps the overlay alive.
#pragma once

#include <memory>

#include "bridge/bridge_payload.hpp"
#include "bridge/bridge_server.hpp"
#include "hotkey/hotkey_config.hpp"
#include "live_reader/reader_supervisor.hpp"
#include "shell/shell.hpp"

namespace tarrow {

struct SetupStates {
  std::shared_ptr<bridge::LatestBridgePayloadState> latest_bridge_payload;
  std::shared_ptr<bridge::PendingImportState> pending_import;
  std::shared_ptr<bridge::LatestAuthCodeState> latest_auth_code;
  std::shared_ptr<hotkey::HotkeyConfigState> hotkey_config;
};

// Ports and timings default to the fixed ones; tests shorten and move them.
struct SetupOptions {
  bridge::BridgeOptions bridge;
  live_reader::WatchdogTiming watchdog;
};

// Hides the overlay, starts the bridge and the reader, loads and registers
// the stored hotkey. Never fails: every failure is printed (and logged where
// it matters) and the step goes on.
shell::Result app_setup(const shell::AppHandle& app, SetupStates states, const SetupOptions& options = {});

void hide_overlay_window(const shell::AppHandle& app);

// A close request on `overlay` only hides it; everything else is left to the
// shell.
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);

}  // namespace tarrow
