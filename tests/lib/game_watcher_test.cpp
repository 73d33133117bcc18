#include "lib/game_watcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarrow {
namespace {

struct ScanCase {
  std::vector<std::string> names;
  RunningGames expected;
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, MatchesWholeNamesIgnoringAsciiCase) {
  platform::FixedProcessList list(GetParam().names);
  EXPECT_EQ(scan_running_games(list), GetParam().expected);
  EXPECT_EQ(list.refreshes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ScanTest,
    ::testing::Values(
        ScanCase{{}, {false, false, false}},
        ScanCase{{"SlayTheSpire2.exe"}, {true, false, false}},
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
  EXPECT_TRUE(*sts2.lock());  // the write was skipped
  EXPECT_FALSE(read_flag(sts2));  // and readers take a poisoned flag as false
  EXPECT_TRUE(read_flag(lol));
  EXPECT_TRUE(read_flag(subnautica));

  store_running_games({false, false, false}, sts2, lol, subnautica);
  EXPECT_FALSE(read_flag(lol));
  EXPECT_FALSE(read_flag(subnautica));
}

}  // namespace
}  // namespace tarrow
