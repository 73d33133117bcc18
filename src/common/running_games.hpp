// The three running flags: whether Slay the Spire 2, League of Legends and
// Subnautica run. The game watcher writes them; commands and the hotkey
// handler read them.
#pragma once

#include "common/guarded.hpp"

namespace tarrow {

struct Sts2RunningState : Guarded<bool> {
  using Guarded<bool>::Guarded;
};
struct LolRunningState : Guarded<bool> {
  using Guarded<bool>::Guarded;
};
struct SubnauticaRunningState : Guarded<bool> {
  using Guarded<bool>::Guarded;
};

// Reads a flag: false when its lock is poisoned.
inline bool read_flag(Guarded<bool>& flag) {
  auto lock = flag.lock();
  return lock.poisoned() ? false : *lock;
}

}  // namespace tarrow
