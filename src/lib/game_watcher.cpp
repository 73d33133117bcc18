#include "lib/game_watcher.hpp"

#include <string_view>
#include <thread>

namespace tarrow {
namespace {

// The games' process names, lower-case ASCII, each with and without ".exe".
constexpr std::string_view kSts2Names[] = {"slaythespire2", "slaythespire2.exe"};
constexpr std::string_view kLolNames[] = {"leagueclient", "leagueclient.exe", "league of legends",
                                          "league of legends.exe"};
constexpr std::string_view kSubnauticaNames[] = {"subnautica", "subnautica.exe"};

// Only these lengths can match, so every other name is dismissed by its
// length alone: 10, 12, 13, 14, 16, 17, 21.
constexpr bool candidate_length(std::size_t n) {
  return n == 10 || n == 12 || n == 13 || n == 14 || n == 16 || n == 17 || n == 21;
}

// Same length, and every byte equal once A-Z is folded to a-z; nothing else
// is changed, so a non-ASCII letter never matches.
bool name_matches(std::string_view name, std::string_view listed) {
  if (name.size() != listed.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 0x20);
    if (c != static_cast<unsigned char>(listed[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool matches_any(std::string_view name, const std::string_view (&names)[N]) {
  for (auto listed : names) {
    if (name_matches(name, listed)) return true;
  }
  return false;
}

}  // namespace

RunningGames scan_running_games(platform::ProcessList& processes) {
  processes.refresh();
  RunningGames found;
  for (const auto& raw : processes.names()) {
    // The listed names are ASCII, so a name holding any byte that is not
    // valid UTF-8 (U+FFFD once converted) can never match: the raw bytes are
    // compared directly, with no conversion.
    const std::string_view name = raw;
    if (!candidate_length(name.size())) continue;
    if (!found.sts2 && matches_any(name, kSts2Names)) found.sts2 = true;
    if (!found.lol && matches_any(name, kLolNames)) found.lol = true;
    if (!found.subnautica && matches_any(name, kSubnauticaNames)) found.subnautica = true;
    if (found.sts2 && found.lol && found.subnautica) break;
  }
  return found;
}

namespace {
void store_flag(Guarded<bool>& flag, bool value) {
  auto lock = flag.lock();
  if (!lock.poisoned()) *lock = value;
}
}  // namespace

void store_running_games(const RunningGames& games, Sts2RunningState& sts2, LolRunningState& lol,
                         SubnauticaRunningState& subnautica) {
  store_flag(sts2, games.sts2);
  store_flag(lol, games.lol);
  store_flag(subnautica, games.subnautica);
}

void game_watcher_loop(std::shared_ptr<Sts2RunningState> sts2, std::shared_ptr<LolRunningState> lol,
                       std::shared_ptr<SubnauticaRunningState> subnautica,
                       std::unique_ptr<platform::ProcessList> processes, std::chrono::milliseconds interval) {
  if (!processes) processes = platform::make_system_process_list();
  for (;;) {
    store_running_games(scan_running_games(*processes), *sts2, *lol, *subnautica);
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace tarrow
