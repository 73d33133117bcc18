#include "live_reader/reader_supervisor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "live_reader/snapshot_client.hpp"
#include "platform/tcp.hpp"
#include "reader_test_app.hpp"

namespace tarrow::live_reader {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarrow::testing::read_file;
using testing::ReaderTestApp;
using testing::wait_until;

const fs::path kStandin = fs::path(TARROW_BUILD_DIR) / "tools/reader_standin/reader_standin";
const fs::path kSample = fs::path(TARROW_SOURCE_DIR) / "tools/reader_standin/sample_snapshot.json";

bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::uint16_t free_port() { return platform::TcpListener::bind("127.0.0.1", 0)->port(); }

// The ids of this process's threads. A watchdog is a thread that lives as long
// as the process, so a start that began one leaves a new id here.
std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(std::stol(entry.path().filename()));
  return ids;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// Each test has its own application, reader slot and stand-in port. The
// watchdog thread never ends, so at the end of a test its slot is emptied
// (the reader killed) and poisoned: from then on that watchdog only sleeps,
// and it cannot start readers, print or log into a later test.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ::setenv("QUILLON_STANDIN_FOLLOW_PARENT", "1", 1);
    ::setenv("QUILLON_STANDIN_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("QUILLON_STANDIN_SNAPSHOT", kSample.c_str(), 1);
    ::setenv("QUILLON_STANDIN_ARGS_FILE", args_file().c_str(), 1);
    ::unsetenv("QUILLON_STANDIN_EXIT_AFTER_MS");
  }

  void TearDown() override {
    try {
      auto lock = t.reader->lock();
      if (lock->has_value()) {
        (void)(*lock)->kill();
        (void)(*lock)->wait();
        lock->reset();
      }
      throw std::runtime_error("poison the slot");
    } catch (const std::runtime_error&) {
    }
    // A restart that was under way when the slot was poisoned (between its
    // decision and its store, a few milliseconds) finishes now.
    std::this_thread::sleep_for(200ms);
    ::unsetenv("QUILLON_STANDIN_EXIT_AFTER_MS");
  }

  void install_reader() {
    fs::create_directories(t.resource_dir());
    fs::copy_file(kStandin, reader_path(), fs::copy_options::overwrite_existing);
  }
  fs::path reader_path() const { return t.resource_dir() / "Quillon.exe"; }
  fs::path args_file() const { return t.dir.path() / "args.txt"; }

  // The process id in the slot, or -1 when it is empty.
  long slot_pid() {
    auto lock = t.reader->lock();
    return lock->has_value() ? (*lock)->pid() : -1;
  }

  // The distinct pids seen in the slot, sampled every 20 ms, until `enough`
  // of them were seen or `limit` passed; with the instants of the changes.
  struct Seen {
    std::vector<long> pids;
    std::vector<std::chrono::steady_clock::time_point> changed_at;
  };
  Seen watch_pids(std::size_t enough, std::chrono::milliseconds limit) {
    Seen seen;
    wait_until(
        [&] {
          const long pid = slot_pid();
          if (pid > 0 && (seen.pids.empty() || seen.pids.back() != pid)) {
            seen.pids.push_back(pid);
            seen.changed_at.push_back(std::chrono::steady_clock::now());
          }
          return seen.pids.size() >= enough;
        },
        limit);
    return seen;
  }

  ReaderTestApp t;
  WatchdogTiming timing_{.cycle = 600ms, .recycle_after = 1s};
  std::uint16_t port_ = 0;
};

TEST_F(SupervisorTest, StartsTheReaderWithThisProcessIdAndPrintsTheLaunchOnce) {
  install_reader();
  t.start();
  timing_ = {.cycle = 60s, .recycle_after = 600s};  // no watchdog cycle in this test
  ::testing::internal::CaptureStdout();
  const auto threads_before = thread_ids();
  auto started = start_reader_server(t.handle(), timing_);
  const auto threads_after = thread_ids();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(threads_after.size(), threads_before.size() + 1) << "one watchdog thread";

  const long pid = slot_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(out, fmt::format("Reader server launched (pid={})\n", pid));
  EXPECT_TRUE(t.log_messages().empty());

  // Its command line: exactly one argument, our pid in decimal.
  ASSERT_TRUE(wait_until([&] { return fs::exists(args_file()); }, 5s));
  EXPECT_EQ(read_file(args_file()), std::to_string(::getpid()) + "\n");

  // And it is the reader the snapshot client talks to.
  ReaderEndpoint e;
  e.port = port_;
  ASSERT_TRUE(wait_until([&] { return platform::TcpStream::connect("127.0.0.1", port_).has_value(); }, 5s));
  auto deck = read_sts2_live_deck(t.handle(), e);
  ASSERT_TRUE(deck.has_value()) << deck.error();
  EXPECT_EQ(deck->character, "Ironclad");
  EXPECT_EQ(deck->deck.size(), 12u);
  EXPECT_EQ(deck->card_count, 12u);
  EXPECT_EQ(deck->relics.size(), 3u);
  EXPECT_EQ(deck->reward_cards.size(), 2u);
}

TEST_F(SupervisorTest, ARunningReaderIsRecycledEverySecondCycle) {
  install_reader();
  t.start();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start_reader_server(t.handle(), timing_).has_value());
  const auto started = std::chrono::steady_clock::now();
  auto seen = watch_pids(3, 6s);
  // Stop the watchdog before reading what it printed.
  {
    try {
      auto lock = t.reader->lock();
      throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(seen.pids.size(), 3u) << out;

  // Two cycles (1.2 s) reach the 1 s mark, a third would come at 1.8 s.
  const auto first = seen.changed_at[1] - started;
  const auto second = seen.changed_at[2] - seen.changed_at[1];
  for (const auto interval : {first, second}) {
    EXPECT_GE(interval, 1150ms);
    EXPECT_LT(interval, 1750ms);
  }
  // The replaced readers were killed; each restart was announced once, and
  // the launch line came only for the first start.
  EXPECT_FALSE(process_exists(seen.pids[0]));
  EXPECT_FALSE(process_exists(seen.pids[1]));
  EXPECT_TRUE(process_exists(seen.pids[2]));
  EXPECT_EQ(out, fmt::format("Reader server launched (pid={})\n", seen.pids[0]) +
                     "Reader server recycled/restarting...\nReader server recycled/restarting...\n");
  EXPECT_TRUE(t.log_messages().empty());
  // The new reader got our pid too.
  EXPECT_EQ(read_file(args_file()), std::to_string(::getpid()) + "\n");
}

TEST_F(SupervisorTest, AReaderThatExitsIsStartedAgainAtTheNextCycle) {
  ::setenv("QUILLON_STANDIN_EXIT_AFTER_MS", "150", 1);
  install_reader();
  t.start();
  timing_ = {.cycle = 600ms, .recycle_after = 60s};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start_reader_server(t.handle(), timing_).has_value());
  const auto started = std::chrono::steady_clock::now();
  auto seen = watch_pids(3, 5s);
  ASSERT_EQ(seen.pids.size(), 3u);
  // Every cycle, not every second one.
  EXPECT_GE(seen.changed_at[1] - started, 550ms);
  EXPECT_LT(seen.changed_at[1] - started, 1150ms);
  EXPECT_LT(seen.changed_at[2] - seen.changed_at[1], 1150ms);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with(fmt::format("Reader server launched (pid={})\n", seen.pids[0]))) << out;
  EXPECT_EQ(count(out, "Reader server launched"), 1u);
  EXPECT_GE(count(out, "Reader server recycled/restarting...\n"), 2u);
  EXPECT_TRUE(t.log_messages().empty());
}

TEST_F(SupervisorTest, AReaderThatCannotBeStartedAgainIsRetriedEveryCycle) {
  ::setenv("QUILLON_STANDIN_EXIT_AFTER_MS", "100", 1);
  install_reader();
  t.start();
  timing_ = {.cycle = 300ms, .recycle_after = 60s};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start_reader_server(t.handle(), timing_).has_value());
  fs::remove(reader_path());  // the running reader is not disturbed by this

  ASSERT_TRUE(wait_until([&] { return t.log_messages().size() >= 3; }, 5s));
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& line : t.log_messages()) {
    EXPECT_EQ(
        line,
        "Failed to restart reader: Failed to launch reader server: No such file or directory (os error 2)");
  }
  EXPECT_EQ(slot_pid(), -1);
  EXPECT_GE(count(out, "Reader server recycled/restarting...\n"), 3u);
  EXPECT_EQ(count(out, "Reader server launched"), 1u);
}

TEST_F(SupervisorTest, WithoutTheExecutableNothingStarts) {
  struct Case {
    const char* name;
    std::optional<shell::PathResolver::PathResult> resources;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"not in the resource directory", std::nullopt, {"Could not find bundled Quillon.exe."}},
      {"no resource directory",
       std::unexpected(std::string("no executable path")),
       {"Failed to resolve bundled resource path: no executable path",
        "Could not find bundled Quillon.exe."}},
  };
  timing_ = {.cycle = 100ms, .recycle_after = 1s};
  for (const auto& c : cases) {
    ReaderTestApp app;
    app.start(c.resources);
    ::testing::internal::CaptureStdout();
    const auto threads_before = thread_ids();
    auto started = start_reader_server(app.handle(), timing_);
    EXPECT_EQ(thread_ids(), threads_before) << c.name << ": no watchdog thread";
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), "Could not find bundled Quillon.exe.") << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(app.log_messages(), c.log) << c.name;
    EXPECT_FALSE(app.reader->lock()->has_value()) << c.name;
  }
}

TEST_F(SupervisorTest, AFirstStartThatFailsStartsNoWatchdog) {
  install_reader();
  fs::permissions(reader_path(), fs::perms::owner_read | fs::perms::owner_write);
  t.start();
  timing_ = {.cycle = 100ms, .recycle_after = 1s};
  ::testing::internal::CaptureStdout();
  const auto threads_before = thread_ids();
  auto started = start_reader_server(t.handle(), timing_);
  EXPECT_EQ(thread_ids(), threads_before) << "no watchdog thread";
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Failed to launch reader server: Permission denied (os error 13)");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(t.log_messages().empty()) << "the setup step logs it, not the supervisor";
  EXPECT_EQ(slot_pid(), -1);
}

TEST_F(SupervisorTest, APoisonedSlotStoresNothingAndIsNeverWatched) {
  ::setenv("QUILLON_STANDIN_EXIT_AFTER_MS", "300", 1);  // the released reader ends by itself
  install_reader();
  t.start();
  timing_ = {.cycle = 100ms, .recycle_after = 1s};
  try {
    auto lock = t.reader->lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  ::testing::internal::CaptureStdout();
  auto started = start_reader_server(t.handle(), timing_);
  ASSERT_TRUE(started.has_value()) << started.error();
  // The reader was started all the same, and runs on, released.
  EXPECT_TRUE(wait_until([&] { return fs::exists(args_file()); }, 5s));
  std::this_thread::sleep_for(5 * timing_.cycle);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(t.reader->lock()->has_value());
  EXPECT_TRUE(t.log_messages().empty());
}

TEST(SpawnReaderProcess, FailureNamesTheSystemReason) {
  auto child = spawn_reader_process("/nonexistent/Quillon.exe");
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), "Failed to launch reader server: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarrow::live_reader
