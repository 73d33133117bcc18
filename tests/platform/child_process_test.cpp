/*
 * Tests ChildProcess from outside the process by reading /proc, so each check sees what the system
 * holds and not what the handle reports. spawn_until starts a child whose end the test controls:
 * the child stays alive until the test creates a file. Without that file, a slow machine could let
 * the child finish before the test looks at it. The tests cover several things: arguments arrive
 * unchanged, stdin is inherited, stdout and stderr go to /dev/null, and the environment and
 * working directory are inherited. They also cover the text of spawn errors, reaping through
 * try_wait or wait, release and move, and a default handle.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "process_test_util.hpp"
#include "support/temp_dir.hpp"

namespace tarrow::platform {
namespace {

using tarrow::testing::eventually;
using tarrow::testing::process_state;
using tarrow::testing::read_file;

// Running or sleeping: neither gone nor a zombie.
bool alive(long pid) {
  // process_state gives '\0' when the /proc entry is gone, so both a vanished process and a zombie
  // count as not alive.
  const char state = process_state(pid);
  return state != '\0' && state != 'Z';
}

// A child that runs until the file `go` exists, then ends: it is still
// running when the test looks, however slowly the machine runs.
std::expected<ChildProcess, std::string> spawn_until(const std::filesystem::path& go) {
  // In sh -c, the first argument after the script becomes $0, so the loop polls the path of `go`
  // every 10 ms.
  return ChildProcess::spawn("/bin/sh", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done", go.string()});
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  // The error_code overload returns an empty path on failure, so a descriptor 0 that is not a link
  // compares as an empty line.
  return std::filesystem::read_symlink(path, ec).string();
}

TEST(ChildProcess, StartsWithExactArgumentsStreamsAndSurroundings) {
  tarrow::testing::TempDir dir;
  const auto out = dir / "out.txt";
  ::setenv("TARROW_CHILD_TEST", "value with spaces", 1);
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);
  // dup2 leaves the new descriptor without close-on-exec, so descriptor 57 reaching the child
  // would show up in its /proc fd folder.
  ASSERT_EQ(leaked, 57);
  // $$ is the shell itself, also inside $(...).
  const std::string script =
      "l0=$(readlink /proc/$$/fd/0); l1=$(readlink /proc/$$/fd/1); l2=$(readlink /proc/$$/fd/2);"
      "if [ -e /proc/$$/fd/57 ]; then fd=leaked; else fd=closed; fi;"
      "{ for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done;"
      "  printf '%s\\n' \"$l0\" \"$l1\" \"$l2\" \"$(pwd)\" \"$TARROW_CHILD_TEST\" \"$fd\"; } > \"$0\";"
      "echo to-stdout; echo to-stderr >&2";
  // out.string() becomes $0. The rest hold a space, an empty string, a glob and quote and dollar
  // characters, and each must arrive as one unexpanded argument.
  auto child = ChildProcess::spawn("/bin/sh", {"-c", script, out.string(), "a b", "", "*", "'\"$x"});
  ::close(leaked);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_GT(child->pid(), 0);
  ASSERT_TRUE(child->wait().has_value());
  // Lines in the order the script writes them. First come the four arguments, then stdin, which is
  // the same as this process's fd 0. Then stdout and stderr, both /dev/null, which is why
  // to-stdout and to-stderr never reach `out`. Last come the working directory, the variable and
  // "closed".
  const std::string expected = "<a b>\n<>\n<*>\n<'\"$x>\n" + link_of("/proc/self/fd/0") +
                               "\n/dev/null\n/dev/null\n" + std::filesystem::current_path().string() +
                               "\nvalue with spaces\nclosed\n";
  EXPECT_EQ(read_file(out), expected);
  ::unsetenv("TARROW_CHILD_TEST");
}

TEST(ChildProcess, SpawnFailuresAreTheSystemsWords) {
  tarrow::testing::TempDir dir;
  const auto missing = ChildProcess::spawn(dir / "Quillon.exe", {"1"});
  ASSERT_FALSE(missing.has_value());
  // The expected text is the system's message for the errno, followed by "(os error N)".
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  tarrow::testing::write_file(dir / "plain.txt", "not a program");
  const auto not_executable = ChildProcess::spawn(dir / "plain.txt", {});
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");
}

TEST(ChildProcess, TryWaitSeesTheEndAndReaps) {
  tarrow::testing::TempDir dir;
  auto child = spawn_until(dir / "go");
  ASSERT_TRUE(child.has_value()) << child.error();
  auto first = child->try_wait();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The value false means that the child is still running.
  EXPECT_FALSE(*first);
  EXPECT_TRUE(alive(child->pid()));
  tarrow::testing::write_file(dir / "go", "");
  // value_or(false) treats an error as not yet ended, so polling goes on.
  EXPECT_TRUE(eventually([&] { return child->try_wait().value_or(false); }));
  EXPECT_EQ(process_state(child->pid()), '\0');  // reaped, no zombie
  // Asking again, waiting or killing an ended child all succeed.
  EXPECT_TRUE(child->try_wait().value_or(false));
  EXPECT_TRUE(child->wait().has_value());
  EXPECT_TRUE(child->kill().has_value());
}

TEST(ChildProcess, KillThenWait) {
  auto child = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const long pid = child->pid();
  ASSERT_TRUE(child->kill().has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(process_state(pid), '\0');
  EXPECT_TRUE(child->try_wait().value_or(false));
}

TEST(ChildProcess, ReleasedChildRunsOnAndLeavesNoZombie) {
  tarrow::testing::TempDir dir;
  auto child = spawn_until(dir / "go");
  ASSERT_TRUE(child.has_value()) << child.error();
  const long pid = child->pid();
  // release gives up the handle without stopping the child, and pid() then reads -1.
  child->release();
  EXPECT_EQ(child->pid(), -1);
  EXPECT_TRUE(alive(pid));  // still running
  tarrow::testing::write_file(dir / "go", "");
  // After its end nothing is left in the process table, not even a zombie.
  EXPECT_TRUE(eventually([&] { return process_state(pid) == '\0'; })) << "state " << process_state(pid);
}

TEST(ChildProcess, DestroyingReleasesWithoutStopping) {
  long pid = -1;
  {
    auto child = ChildProcess::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child.has_value()) << child.error();
    ChildProcess moved = std::move(*child);
    // A moved-from handle holds no child.
    EXPECT_EQ(child->pid(), -1);
    pid = moved.pid();
  }
  EXPECT_TRUE(alive(pid));
  // No handle owns the sleeper any more, so the test ends it itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return process_state(pid) == '\0'; })) << "state " << process_state(pid);
}

TEST(ChildProcess, EmptyHandleReportsErrors) {
  // A default-constructed handle has no child, so each call below reports an error.
  ChildProcess none;
  EXPECT_FALSE(none.try_wait().has_value());
  EXPECT_FALSE(none.wait().has_value());
  EXPECT_FALSE(none.kill().has_value());
  none.release();
  EXPECT_EQ(current_pid(), static_cast<long>(::getpid()));
}

}  // namespace
}  // namespace tarrow::platform
