// What a press of the system-wide hotkey does.
#pragma once

#include <chrono>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "live_reader/snapshot_client.hpp"
#include "shell/shell.hpp"
#include "shell/shortcut.hpp"

namespace tarrow::hotkey {

// last_hotkey_press: the instant of the last accepted press.
struct LastHotkeyPressState : Guarded<MonotonicInstant> {
  using Guarded<MonotonicInstant>::Guarded;
};

inline constexpr std::chrono::milliseconds kHotkeyDebounce{300};

void handle_global_hotkey(const shell::AppHandle& app, const shell::ShortcutKeys& shortcut,
                          shell::ShortcutState state);
// The same with the monotonic clock's reading and the reader's address given
// (tests).
void handle_global_hotkey_at(const shell::AppHandle& app, shell::ShortcutState state, MonotonicInstant now,
                             const live_reader::ReaderEndpoint& reader = {});

}  // namespace tarrow::hotkey
