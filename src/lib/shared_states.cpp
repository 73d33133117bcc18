/*
 * Builds every shared state as a shared_ptr, seeding the last hotkey press, the hotkey setting and
 * the three running flags from InitialStates, and passes each to the builder's manage. The struct
 * is returned as well, so the caller keeps handles to the same objects it registered and can give
 * them to setup and the watcher thread.
 */
#include "lib/shared_states.hpp"

namespace tarrow {

SharedStates manage_shared_states(shell::Builder& builder, const InitialStates& initial) {
  SharedStates states{
      .latest_bridge_payload = std::make_shared<bridge::LatestBridgePayloadState>(),
      .pending_import = std::make_shared<bridge::PendingImportState>(),
      .latest_auth_code = std::make_shared<bridge::LatestAuthCodeState>(),
      .last_hotkey_press =
          std::make_shared<hotkey::LastHotkeyPressState>(initial.started - std::chrono::seconds(1)),
      .hotkey_config = std::make_shared<hotkey::HotkeyConfigState>(hotkey::default_hotkey_config()),
      .sts2 = std::make_shared<Sts2RunningState>(initial.games.sts2),
      .lol = std::make_shared<LolRunningState>(initial.games.lol),
      .subnautica = std::make_shared<SubnauticaRunningState>(initial.games.subnautica),
      .last_site_url = std::make_shared<bridge::LastSiteUrlState>(),
      .reader_process = std::make_shared<live_reader::ReaderProcess>(),
  };
  builder.manage(states.latest_bridge_payload)
      .manage(states.pending_import)
      .manage(states.latest_auth_code)
      .manage(states.last_hotkey_press)
      .manage(states.hotkey_config)
      .manage(states.sts2)
      .manage(states.lol)
      .manage(states.subnautica)
      .manage(states.last_site_url)
      .manage(states.reader_process);
  return states;
}

}  // namespace tarrow
