// Game detection by process name, and the watcher thread that keeps the three
// running flags current.
#pragma once

#include <array>
#include <chrono>
#include <memory>

#include "common/guarded.hpp"
#include "common/running_games.hpp"
#include "platform/process_list.hpp"

namespace tarrow {

struct RunningGames {
  bool sts2 = false;
  bool lol = false;
  bool subnautica = false;
  bool operator==(const RunningGames&) const = default;
};

inline constexpr std::chrono::milliseconds kGameWatchInterval{2000};

// Refreshes the list and matches every name (ASCII case-insensitive, whole
// name) against the games' process names; stops once all three are found.
RunningGames scan_running_games(platform::ProcessList& processes);

// Stores one pass's results, each flag under its own lock; a poisoned flag
// keeps its value.
void store_running_games(const RunningGames& games, Sts2RunningState& sts2, LolRunningState& lol,
                         SubnauticaRunningState& subnautica);

// The watcher thread's body: scan, store, sleep `interval`, forever.
[[noreturn]] void game_watcher_loop(std::shared_ptr<Sts2RunningState> sts2,
                                    std::shared_ptr<LolRunningState> lol,
                                    std::shared_ptr<SubnauticaRunningState> subnautica,
                                    std::unique_ptr<platform::ProcessList> processes = nullptr,
                                    std::chrono::milliseconds interval = kGameWatchInterval);

}  // namespace tarrow
