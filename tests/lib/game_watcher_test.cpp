#include "lib/game_watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fixed_process_list.hpp"
#include "support/poison.hpp"

namespace tarrow {
namespace {

struct ScanCase {
  std::vector<std::string> names;
  RunningGames expected;
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, MatchesWholeNamesIgnoringAsciiCase) {
  testing::FixedProcessList list(GetParam().names);
  EXPECT_EQ(scan_running_games(list), GetParam().expected);
  EXPECT_EQ(list.refreshes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ScanTest,
    ::testing::Values(
        ScanCase{{}, {false, false, false}}, ScanCase{{"SlayTheSpire2.exe"}, {true, false, false}},
        ScanCase{{"SLAYTHESPIRE2"}, {true, false, false}},
        ScanCase{{"slay the spire 2.exe", "slaythespire2.exe.bak", "slaythespire2 "}, {false, false, false}},
        ScanCase{{"League of Legends.exe"}, {false, true, false}},
        ScanCase{{"LeagueClient"}, {false, true, false}},
        ScanCase{{"LeagueClientUx.exe"}, {false, false, false}},
        ScanCase{{"subnautica.EXE", "bash", "systemd"}, {false, false, true}},
        // A non-ASCII letter in place of an ASCII one (the Cyrillic "а").
        ScanCase{{"subn\xd0\xb0utica"}, {false, false, false}},
        // Invalid UTF-8 never matches.
        ScanCase{{"subnautic\xff"}, {false, false, false}},
        ScanCase{{"slaythespire2", "slaythespire2", "leagueclient.exe", "Subnautica"}, {true, true, true}}));

TEST(StoreRunningGames, PoisonedFlagKeepsItsValueWhileTheOthersFollow) {
  Sts2RunningState sts2(true);
  LolRunningState lol(false);
  SubnauticaRunningState subnautica(false);
  try {
    auto lock = sts2.lock();
    throw std::runtime_error("fatal while holding");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(sts2.poisoned());

  store_running_games({false, true, true}, sts2, lol, subnautica);
  EXPECT_TRUE(*sts2.lock());      // the write was skipped
  EXPECT_FALSE(read_flag(sts2));  // and readers take a poisoned flag as false
  EXPECT_TRUE(read_flag(lol));
  EXPECT_TRUE(read_flag(subnautica));

  store_running_games({false, false, false}, sts2, lol, subnautica);
  EXPECT_FALSE(read_flag(lol));
  EXPECT_FALSE(read_flag(subnautica));
}

// --- The watcher thread

using namespace std::chrono_literals;

// The processes the watcher sees, set by the test; each refresh takes the
// names set last and counts the pass.
struct ProcessScript {
  std::mutex mutex;
  std::condition_variable refreshed;
  std::vector<std::string> names;
  int passes = 0;

  void set(std::vector<std::string> next) {
    std::lock_guard lock(mutex);
    names = std::move(next);
  }
  // Waits (generously) until `count` refreshes have begun; a pass's stores
  // are done once the refresh after it has begun.
  bool wait_for_passes(int count) {
    std::unique_lock lock(mutex);
    return refreshed.wait_for(lock, 60s, [&] { return passes >= count; });
  }
  int passes_so_far() {
    std::lock_guard lock(mutex);
    return passes;
  }
};

class ScriptedProcessList final : public platform::ProcessList {
 public:
  explicit ScriptedProcessList(std::shared_ptr<ProcessScript> script) : script_(std::move(script)) {}
  void refresh() override {
    std::lock_guard lock(script_->mutex);
    current_ = script_->names;
    ++script_->passes;
    script_->refreshed.notify_all();
  }
  const std::vector<std::string>& names() const override { return current_; }

 private:
  std::shared_ptr<ProcessScript> script_;
  std::vector<std::string> current_;
};

struct Watched {
  std::shared_ptr<Sts2RunningState> sts2 = std::make_shared<Sts2RunningState>(false);
  std::shared_ptr<LolRunningState> lol = std::make_shared<LolRunningState>(false);
  std::shared_ptr<SubnauticaRunningState> subnautica = std::make_shared<SubnauticaRunningState>(false);
  std::shared_ptr<ProcessScript> script = std::make_shared<ProcessScript>();

  // The loop never returns: its thread runs on, detached, until the test
  // process ends, holding its own copies of the states.
  void start(std::chrono::milliseconds interval) {
    std::thread([sts2 = sts2, lol = lol, subnautica = subnautica, script = script, interval] {
      game_watcher_loop(sts2, lol, subnautica, std::make_unique<ScriptedProcessList>(script), interval);
    }).detach();
  }
  // The stored values, poisoned or not.
  RunningGames stored() { return {*sts2->lock(), *lol->lock(), *subnautica->lock()}; }
};

TEST(GameWatcherLoop, FirstPassStoresAtOnce) {
  Watched w;
  w.script->set({"SlayTheSpire2.exe", "subnautica"});
  w.start(1h);  // a loop that slept before its first pass would store nothing for an hour
  ASSERT_TRUE(w.script->wait_for_passes(1));
  bool stored = false;
  for (int i = 0; i < 6000 && !stored; ++i) {
    stored = w.stored() == RunningGames{true, false, true};
    if (!stored) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stored);
  EXPECT_EQ(w.script->passes_so_far(), 1);
}

TEST(GameWatcherLoop, AGameThatQuitsIsFalseAtTheNextPassAndAPoisonedFlagKeepsItsValue) {
  Watched w;
  w.script->set({"slaythespire2", "LeagueClient.exe", "Subnautica.exe"});
  w.start(20ms);
  ASSERT_TRUE(w.script->wait_for_passes(2));
  EXPECT_EQ(w.stored(), (RunningGames{true, true, true}));

  // Every game quits, and the League of Legends flag is poisoned while set.
  testing::poison(*w.lol);
  w.script->set({});
  ASSERT_TRUE(w.script->wait_for_passes(w.script->passes_so_far() + 2));
  EXPECT_EQ(w.stored(), (RunningGames{false, true, false}));
  EXPECT_FALSE(read_flag(*w.lol));  // a reader takes the poisoned flag as false

  // The other two go on following the games.
  w.script->set({"subnautica", "leagueclient"});
  ASSERT_TRUE(w.script->wait_for_passes(w.script->passes_so_far() + 2));
  EXPECT_EQ(w.stored(), (RunningGames{false, true, true}));
  w.script->set({"slaythespire2"});
  ASSERT_TRUE(w.script->wait_for_passes(w.script->passes_so_far() + 2));
  EXPECT_EQ(w.stored(), (RunningGames{true, true, false}));
}

}  // namespace
}  // namespace tarrow
