#include "live_reader/reader_supervisor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "live_reader/snapshot_client.hpp"
#include "live_reader_app.hpp"
#include "platform/tcp.hpp"
#include "support/output_capture.hpp"

namespace tarrow::live_reader {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarrow::testing::OutputCapture;
using tarrow::testing::read_file;
using testing::LiveReaderApp;
using testing::wait_until;

const fs::path kStandin = fs::path(TARROW_BUILD_DIR) / "tools/reader_standin/reader_standin";
const fs::path kSample = fs::path(TARROW_SOURCE_DIR) / "tools/reader_standin/sample_snapshot.json";

bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::uint16_t free_port() { return platform::TcpListener::bind("127.0.0.1", 0)->port(); }

// The ids of this process's threads. A watchdog is a thread that lives as long
// as the process, so a start that began one leaves a new id here.
std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task"))
    ids.insert(std::stol(entry.path().filename()));
  return ids;
}

// Whether our child `pid` has ended, without reaping it: the supervisor's
// own exit query still sees the exit.
bool has_exited(long pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Holds the watchdog between cycles. Its sleep waits until the test lets one
// more cycle run, and its clock moves on by exactly the time it was asked to
// sleep, so a test steps the watchdog cycle by cycle and judges what each
// cycle did, however slowly the machine runs.
class CycleGate {
 public:
  // The watchdog's timing (the product's cycle and recycle age) on this gate.
  WatchdogTiming timing() const {
    WatchdogTiming timing;
    timing.now = [s = state_] {
      std::lock_guard lock(s->mutex);
      return s->now;
    };
    timing.sleep = [s = state_](std::chrono::milliseconds d) {
      std::unique_lock lock(s->mutex);
      s->slept.push_back(d);
      const std::size_t mine = s->slept.size();
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return !s->closed && s->allowed >= mine; });
      s->now += d;
    };
    return timing;
  }

  // Lets one cycle run and waits until the watchdog has finished it, that is
  // until it sleeps again. False if that did not happen within the ceiling.
  bool step() {
    std::unique_lock lock(state_->mutex);
    const std::size_t next_sleep = ++state_->allowed + 1;
    state_->changed.notify_all();
    return state_->changed.wait_for(lock, kCeiling, [&] { return state_->slept.size() >= next_sleep; });
  }

  // Keeps the watchdog in its sleep for good, once it has ended a cycle that
  // it may be in. A watchdog that has not slept yet (or none at all) only
  // reads its clock before its first sleep, where it then stays.
  void close() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->changed.wait_for(lock, kCeiling, [&] {
      const std::size_t sleeps = state_->slept.size();
      return sleeps == 0 || sleeps > state_->allowed;
    });
  }

  // How long the watchdog asked to sleep, once per sleep.
  std::vector<std::chrono::milliseconds> slept() const {
    std::lock_guard lock(state_->mutex);
    return state_->slept;
  }

  static constexpr auto kCeiling = std::chrono::seconds(60);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> slept;
    std::size_t allowed = 0;
    bool closed = false;
    MonotonicInstant now{};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Each test has its own application, reader slot, stand-in port and cycle
// gate. The watchdog thread never ends: at the end of a test it is held in
// its sleep for good and the reader it watched is killed, so it cannot start
// readers, print or log into a later test.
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
    gate_.close();
    auto lock = t.reader->lock();
    if (lock->has_value()) {
      (void)(*lock)->kill();
      (void)(*lock)->wait();
      lock->reset();
    }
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

  LiveReaderApp t;
  CycleGate gate_;
  std::uint16_t port_ = 0;
};

TEST_F(SupervisorTest, StartsTheReaderWithThisProcessIdAndPrintsTheLaunchOnce) {
  install_reader();
  t.start();
  OutputCapture capture(OutputCapture::kStdout);
  const auto threads_before = thread_ids();
  auto started = start_reader_server(t.handle(), gate_.timing());
  const auto threads_after = thread_ids();
  const std::string out = capture.release();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(threads_after.size(), threads_before.size() + 1) << "one watchdog thread";

  const long pid = slot_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(out, fmt::format("Reader server launched (pid={})\n", pid));
  EXPECT_TRUE(t.log_messages().empty());

  // Its command line: exactly one argument, our pid in decimal.
  ASSERT_TRUE(wait_until([&] { return fs::exists(args_file()); }, CycleGate::kCeiling));
  EXPECT_EQ(read_file(args_file()), std::to_string(::getpid()) + "\n");

  // And it is the reader the snapshot client talks to.
  ReaderEndpoint e;
  e.port = port_;
  ASSERT_TRUE(wait_until([&] { return platform::TcpStream::connect("127.0.0.1", port_).has_value(); },
                         CycleGate::kCeiling));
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
  OutputCapture capture(OutputCapture::kStdout);
  ASSERT_TRUE(start_reader_server(t.handle(), gate_.timing()).has_value());
  // The slot after each of four cycles, 5 s apart on the watchdog's clock.
  std::vector<long> pids{slot_pid()};
  for (int cycle = 1; cycle <= 4; ++cycle) {
    if (cycle == 4) fs::remove(args_file());  // written again by the last reader
    ASSERT_TRUE(gate_.step()) << "cycle " << cycle << " did not end";
    pids.push_back(slot_pid());
  }
  const std::string out = capture.release();

  // 5 s after a start the reader is kept; 10 s after, it is replaced.
  ASSERT_GT(pids[0], 0);
  EXPECT_EQ(pids[1], pids[0]);
  EXPECT_NE(pids[2], pids[0]);
  EXPECT_GT(pids[2], 0);
  EXPECT_EQ(pids[3], pids[2]);
  EXPECT_NE(pids[4], pids[2]);
  EXPECT_GT(pids[4], 0);
  EXPECT_EQ(gate_.slept(), std::vector<std::chrono::milliseconds>(5, 5s)) << "one sleep per cycle, 5 s each";
  // The replaced readers were killed; each restart was announced once, and
  // the launch line came only for the first start.
  EXPECT_FALSE(process_exists(pids[0]));
  EXPECT_FALSE(process_exists(pids[2]));
  EXPECT_TRUE(process_exists(pids[4]));
  EXPECT_EQ(out, fmt::format("Reader server launched (pid={})\n", pids[0]) +
                     "Reader server recycled/restarting...\nReader server recycled/restarting...\n");
  EXPECT_TRUE(t.log_messages().empty());
  // The last reader got our pid too.
  ASSERT_TRUE(wait_until([&] { return fs::exists(args_file()); }, CycleGate::kCeiling));
  EXPECT_EQ(read_file(args_file()), std::to_string(::getpid()) + "\n");
}

TEST_F(SupervisorTest, AReaderThatExitsIsStartedAgainAtTheNextCycle) {
  ::setenv("QUILLON_STANDIN_EXIT_AFTER_MS", "150", 1);
  install_reader();
  t.start();
  OutputCapture capture(OutputCapture::kStdout);
  ASSERT_TRUE(start_reader_server(t.handle(), gate_.timing()).has_value());
  // Each reader ends by itself; the next cycle, 5 s after the last start and
  // so long before a recycle is due, starts the next one.
  std::vector<long> pids{slot_pid()};
  for (int cycle = 1; cycle <= 2; ++cycle) {
    const long ending = pids.back();
    ASSERT_GT(ending, 0);
    ASSERT_TRUE(wait_until([&] { return has_exited(ending); }, CycleGate::kCeiling)) << "reader " << ending;
    ASSERT_TRUE(gate_.step()) << "cycle " << cycle << " did not end";
    pids.push_back(slot_pid());
    ASSERT_NE(pids.back(), ending) << "cycle " << cycle << " kept the reader that had ended";
  }
  const std::string out = capture.release();
  EXPECT_GT(pids[2], 0);
  EXPECT_EQ(out, fmt::format("Reader server launched (pid={})\n", pids[0]) +
                     "Reader server recycled/restarting...\nReader server recycled/restarting...\n");
  EXPECT_TRUE(t.log_messages().empty());
}

TEST_F(SupervisorTest, AReaderThatCannotBeStartedAgainIsRetriedEveryCycle) {
  ::setenv("QUILLON_STANDIN_EXIT_AFTER_MS", "100", 1);
  install_reader();
  t.start();
  OutputCapture capture(OutputCapture::kStdout);
  ASSERT_TRUE(start_reader_server(t.handle(), gate_.timing()).has_value());
  const long first = slot_pid();
  fs::remove(reader_path());  // the running reader is not disturbed by this
  ASSERT_TRUE(wait_until([&] { return has_exited(first); }, CycleGate::kCeiling));

  // One restart line, one log line and an empty slot per cycle.
  const std::string failed =
      "Failed to restart reader: Failed to launch reader server: No such file or directory (os error 2)";
  for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(gate_.step()) << "cycle " << cycle << " did not end";
    EXPECT_EQ(t.log_messages(), std::vector<std::string>(cycle, failed)) << "cycle " << cycle;
    EXPECT_EQ(slot_pid(), -1) << "cycle " << cycle;
  }
  EXPECT_EQ(capture.release(),
            fmt::format("Reader server launched (pid={})\n", first) +
                "Reader server recycled/restarting...\nReader server recycled/restarting...\n"
                "Reader server recycled/restarting...\n");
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
  for (const auto& c : cases) {
    LiveReaderApp app;
    app.start(c.resources);
    OutputCapture capture(OutputCapture::kStdout);
    const auto threads_before = thread_ids();
    auto started = start_reader_server(app.handle(), gate_.timing());
    const auto threads_after = thread_ids();
    EXPECT_EQ(capture.release(), "") << c.name;
    EXPECT_EQ(threads_after, threads_before) << c.name << ": no watchdog thread";
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), "Could not find bundled Quillon.exe.") << c.name;
    EXPECT_EQ(app.log_messages(), c.log) << c.name;
    EXPECT_FALSE(app.reader->lock()->has_value()) << c.name;
  }
}

TEST_F(SupervisorTest, AFirstStartThatFailsStartsNoWatchdog) {
  install_reader();
  fs::permissions(reader_path(), fs::perms::owner_read | fs::perms::owner_write);
  t.start();
  OutputCapture capture(OutputCapture::kStdout);
  const auto threads_before = thread_ids();
  auto started = start_reader_server(t.handle(), gate_.timing());
  const auto threads_after = thread_ids();
  EXPECT_EQ(capture.release(), "");
  EXPECT_EQ(threads_after, threads_before) << "no watchdog thread";
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Failed to launch reader server: Permission denied (os error 13)");
  EXPECT_TRUE(t.log_messages().empty()) << "the setup step logs it, not the supervisor";
  EXPECT_EQ(slot_pid(), -1);
}

TEST_F(SupervisorTest, APoisonedSlotStoresNothingAndIsNeverWatched) {
  ::setenv("QUILLON_STANDIN_EXIT_AFTER_MS", "300", 1);  // the released reader ends by itself
  install_reader();
  t.start();
  try {
    auto lock = t.reader->lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  OutputCapture capture(OutputCapture::kStdout);
  auto started = start_reader_server(t.handle(), gate_.timing());
  // The reader was started all the same, and runs on, released; the
  // watchdog's cycles pass over the slot.
  const bool reader_ran = wait_until([&] { return fs::exists(args_file()); }, CycleGate::kCeiling);
  bool cycled = true;
  for (int cycle = 1; cycle <= 3 && cycled; ++cycle) cycled = gate_.step();
  const std::string out = capture.release();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(reader_ran);
  EXPECT_TRUE(cycled) << "a cycle did not end";
  EXPECT_EQ(out, "");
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
