#include "platform/process_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/child_process.hpp"
#include "process_test_util.hpp"
#include "support/fixed_process_list.hpp"
#include "support/temp_dir.hpp"

namespace tarrow::platform {
namespace {

using ::testing::Contains;
using ::testing::Not;

// A copy of sleep under another name, started with a long pause.
ChildProcess start_named_sleeper(const std::filesystem::path& copy) {
  std::filesystem::copy_file("/bin/sleep", copy);
  auto child = ChildProcess::spawn(copy, {"30"});
  EXPECT_TRUE(child.has_value()) << child.error();
  return std::move(*child);
}

// Waits up to a minute for /proc/<pid>/stat to show `state`.
bool wait_for_state(long pid, char state) {
  for (int i = 0; i < 6000; ++i) {
    const std::string stat = tarrow::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == state) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(ProcessList, SeesProcessesByCommOrByTheirFullExecutableName) {
  tarrow::testing::TempDir dir;
  // "League of Legends.exe" is cut to 15 bytes in comm; the name with a
  // backslash path is what a Windows program run through a compatibility layer
  // shows as its argv[0].
  auto cut = start_named_sleeper(dir / "League of Legends.exe");
  auto windows = start_named_sleeper(dir / "C:\\Games\\SlayTheSpire2.exe");
  auto plain = start_named_sleeper(dir / "subnautica");

  auto list = make_system_process_list();
  list->refresh();
  const auto& names = list->names();
  EXPECT_THAT(names, Contains("test_platform"));
  EXPECT_THAT(names, Contains("League of Legends.exe"));
  EXPECT_THAT(names, Contains("SlayTheSpire2.exe"));
  EXPECT_THAT(names, Contains("subnautica"));
  EXPECT_THAT(names, Not(Contains("League of Legen")));

  // A refresh drops the processes that ended.
  ASSERT_TRUE(cut.kill().has_value());
  ASSERT_TRUE(cut.wait().has_value());
  list->refresh();
  EXPECT_THAT(list->names(), Not(Contains("League of Legends.exe")));
  EXPECT_THAT(list->names(), Contains("subnautica"));

  // A process that ended but is not reaped yet (a zombie) is not running.
  ASSERT_TRUE(plain.kill().has_value());
  ASSERT_TRUE(wait_for_state(plain.pid(), 'Z'));
  list->refresh();
  EXPECT_THAT(list->names(), Not(Contains("subnautica")));

  for (auto* c : {&windows, &plain}) {
    EXPECT_TRUE(c->kill().has_value() || c == &plain);
    EXPECT_TRUE(c->wait().has_value());
  }
}

TEST(RunningChildren, OwnChildrenByNamePrefixWhileTheyRun) {
  tarrow::testing::TempDir dir;
  auto first = start_named_sleeper(dir / "helper-one");
  auto second = start_named_sleeper(dir / "helper-two");
  auto other = start_named_sleeper(dir / "elsewhere");

  EXPECT_THAT(running_children("helper-"), ::testing::UnorderedElementsAre(first.pid(), second.pid()));
  EXPECT_TRUE(running_children("nothing-like-it").empty());

  // Ended but not reaped: no longer running.
  ASSERT_TRUE(second.kill().has_value());
  ASSERT_TRUE(wait_for_state(second.pid(), 'Z'));
  EXPECT_THAT(running_children("helper-"), ::testing::ElementsAre(first.pid()));

  for (auto* c : {&first, &second, &other}) {
    EXPECT_TRUE(c->kill().has_value() || c == &second);
    EXPECT_TRUE(c->wait().has_value());
  }
}

TEST(ProcessList, RefreshReusesItsStorage) {
  auto list = make_system_process_list();
  list->refresh();
  ASSERT_FALSE(list->names().empty());
  const auto* storage = list->names().data();
  const auto capacity = list->names().capacity();
  // Unless more processes started in between than the list has room for,
  // the second refresh fills the same storage.
  list->refresh();
  EXPECT_TRUE(list->names().size() > capacity || list->names().data() == storage);
}

TEST(FixedProcessList, KeepsItsNamesAndCountsRefreshes) {
  testing::FixedProcessList list({"a", "b"});
  list.refresh();
  list.refresh();
  EXPECT_EQ(list.refreshes, 2);
  EXPECT_EQ(list.names(), (std::vector<std::string>{"a", "b"}));
  list.set({});
  EXPECT_TRUE(list.names().empty());
}

}  // namespace
}  // namespace tarrow::platform
