// The application's ten shared states: made and registered with the shell in
// one place, for start-up and for every test that builds the whole
// application, so that a test runs the states the product runs.
#pragma once

#include <chrono>
#include <memory>

#include "bridge/bridge_payload.hpp"
#include "common/clock.hpp"
#include "hotkey/hotkey_config.hpp"
#include "hotkey/hotkey_handler.hpp"
#include "lib/game_watcher.hpp"
#include "live_reader/reader_supervisor.hpp"
#include "shell/shell.hpp"

namespace tarrow {

struct SharedStates {
  std::shared_ptr<bridge::LatestBridgePayloadState> latest_bridge_payload;
  std::shared_ptr<bridge::PendingImportState> pending_import;
  std::shared_ptr<bridge::LatestAuthCodeState> latest_auth_code;
  std::shared_ptr<hotkey::LastHotkeyPressState> last_hotkey_press;
  std::shared_ptr<hotkey::HotkeyConfigState> hotkey_config;
  std::shared_ptr<Sts2RunningState> sts2;
  std::shared_ptr<LolRunningState> lol;
  std::shared_ptr<SubnauticaRunningState> subnautica;
  std::shared_ptr<bridge::LastSiteUrlState> last_site_url;
  std::shared_ptr<live_reader::ReaderProcess> reader_process;
};

// What the states start from: the games that run (start-up scans for them)
// and the instant the application started.
struct InitialStates {
  RunningGames games{};
  // The last hotkey press is taken to be one second before this, so that
  // the first press is never debounced.
  MonotonicInstant started = std::chrono::steady_clock::now();
};

// Makes every shared state and registers it with `builder`: the bridge's
// three, the last hotkey press, the hotkey setting (the default, until the
// setup step loads the file), the three running flags, the site window's last
// URL and the reader process (none yet).
SharedStates manage_shared_states(shell::Builder& builder, const InitialStates& initial = {});

}  // namespace tarrow
