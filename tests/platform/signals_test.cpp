#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/child_process.hpp"

namespace tarrow::platform {
namespace {

// Writes to a pipe whose reading end is closed; exits 0 when the write failed
// with EPIPE, 1 otherwise. A process that does not ignore SIGPIPE dies first.
[[noreturn]] void write_to_a_closed_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(2);
  ::close(fds[0]);
  const ssize_t n = ::write(fds[1], "x", 1);
  std::_Exit(n < 0 && errno == EPIPE ? 0 : 1);
}

// Whether SIGPIPE is in the process's ignored set (/proc/<pid>/status SigIgn);
// -1 when the file cannot be read.
int ignores_sigpipe(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigIgn:")) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGPIPE - 1)) & 1 ? 1 : 0;
    }
  }
  return -1;
}

class BrokenPipe : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BrokenPipe, EndsAProcessByDefaultAndIsAnErrorOnceIgnored) {
  EXPECT_EXIT(write_to_a_closed_pipe(), ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(
      {
        ignore_broken_pipe();
        write_to_a_closed_pipe();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BrokenPipe, AChildStartsWithTheDefaultAgain) {
  // 0: this process ignores SIGPIPE and its child does not.
  EXPECT_EXIT(
      {
        ignore_broken_pipe();
        if (ignores_sigpipe(::getpid()) != 1) std::_Exit(3);
        auto child = ChildProcess::spawn("/bin/sleep", {"30"});
        if (!child) std::_Exit(4);
        // The spawn has exec'd once /proc shows the new program's name
        // (waited for up to a minute).
        int seen = -1;
        for (int i = 0; i < 6000; ++i) {
          std::ifstream comm("/proc/" + std::to_string(child->pid()) + "/comm");
          std::string name;
          std::getline(comm, name);
          if (name == "sleep") {
            seen = ignores_sigpipe(child->pid());
            break;
          }
          ::usleep(10000);
        }
        (void)child->kill();
        (void)child->wait();
        std::_Exit(seen == 0 ? 0 : 5 + seen);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarrow::platform
