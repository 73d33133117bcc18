#include "hotkey/hotkey_handler.hpp"

#include "bridge/bridge_payload.hpp"
#include "bridge/import_link.hpp"
#include "bridge/site_window.hpp"
#include "bridge/website.hpp"
#include "common/print.hpp"
#include "common/running_games.hpp"
#include "config/window_labels.hpp"

namespace tarrow::hotkey {
namespace {

// Takes the last-press lock alone and releases it before returning. True when
// the press counts: at least the debounce interval after the last accepted one.
bool accept_press(LastHotkeyPressState& last_press, MonotonicInstant now) {
  auto lock = last_press.lock();
  if (lock.poisoned()) return false;
  // A stored instant later than now counts as no time elapsed.
  const auto elapsed = now > *lock ? now - *lock : MonotonicInstant::duration::zero();
  if (elapsed < kHotkeyDebounce) return false;
  *lock = now;
  return true;
}

}  // namespace

void handle_global_hotkey(const shell::AppHandle& app, const shell::ShortcutKeys& /*shortcut*/,
                          shell::ShortcutState state) {
  // Releases may come from another thread; they touch nothing.
  if (state == shell::ShortcutState::Released) return;
  handle_global_hotkey_at(app, state, std::chrono::steady_clock::now());
}

void handle_global_hotkey_at(const shell::AppHandle& app, shell::ShortcutState state, MonotonicInstant now,
                             const live_reader::ReaderEndpoint& reader) {
  if (state == shell::ShortcutState::Released) return;
  if (!accept_press(app.state<LastHotkeyPressState>(), now)) return;

  // Each flag is read under its own lock, released before the next one and
  // before any action runs.
  if (read_flag(app.state<Sts2RunningState>())) {
    if (auto imported = bridge::import_to_moorhaven(app, app.state<bridge::PendingImportState>(), reader)) {
      print_out("Tarrow import triggered successfully.");
    } else {
      err_line("Tarrow import failed: {}", imported.error());
    }
    return;
  }
  if (read_flag(app.state<LolRunningState>())) {
    if (auto opened = bridge::open_moorhaven_window(app, bridge::website::lol_tools_page()); !opened) {
      err_line("Failed to open LoL page: {}", opened.error());
    }
    return;
  }
  if (read_flag(app.state<SubnauticaRunningState>())) {
    if (auto opened = bridge::open_moorhaven_window(app, bridge::website::subnautica_tools_page()); !opened) {
      err_line("Failed to open Subnautica page: {}", opened.error());
    }
    return;
  }
  if (auto main = app.get_window(config::kMainWindowLabel)) {
    bridge::bring_window_to_front(*main);
  }
}

}  // namespace tarrow::hotkey
