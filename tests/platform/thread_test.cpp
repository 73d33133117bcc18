/*
 * Checks the two thread helpers. run_on_thread_and_join starts a thread with the stack size and
 * name it is given, waits for it, and reports whether the body ended normally. spawn_detached
 * starts a detached thread; a FatalError thrown in it is printed to standard error and ends only
 * that thread. Two small helpers read the running thread's real stack size and name through
 * pthread, and touch_stack proves the stack is that large by actually using it.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "common/fatal.hpp"
#include "process_test_util.hpp"
#include "support/output_capture.hpp"

namespace tarrow::platform {
namespace {

using tarrow::testing::eventually;
using tarrow::testing::OutputCapture;

// Reads the calling thread's actual stack size from its attributes; returns 0 when they cannot be
// read, so a size check then fails instead of passing on an unset value.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

std::string own_name() {
  // Linux thread names hold at most 15 characters plus the terminator, so 32 bytes always fits.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Uses `bytes` of stack, so that a thread with too small a stack crashes.
[[gnu::noinline]] unsigned touch_stack(std::size_t bytes) {
  // Recurses once per whole 64 KiB chunk and stops when less than one chunk is left, so for 12 MiB
  // it makes 192 frames. Each frame adds the byte 1 read back from the middle of its chunk, so the
  // sum is 192.
  constexpr std::size_t kChunk = 64 * 1024;
  if (bytes < kChunk) return 0;
  // volatile and the memset keep the compiler from dropping the array, so each frame really
  // occupies its chunk of stack.
  volatile char chunk[kChunk];
  std::memset(const_cast<char*>(chunk), 1, kChunk);
  return chunk[kChunk / 2] + touch_stack(bytes - kChunk);
}

TEST(Thread, JoinedThreadHasTheAskedStackAndName) {
  std::size_t size = 0;
  std::string name;
  unsigned sum = 0;
  const auto r = run_on_thread_and_join(24u << 20, "tarrow-hotkey-listener", [&] {
    size = own_stack_size();
    name = own_name();
    sum = touch_stack(12u << 20);  // more than the default 8 MiB stack
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  // *r tells whether the body returned normally; it is false when the body ended with an
  // exception, as in the next test.
  EXPECT_TRUE(*r);
  EXPECT_GE(size, 24u << 20);
  // The asked name is cut to its first 15 characters, the most a Linux thread name holds.
  EXPECT_EQ(name, "tarrow-hotkey-l");
  EXPECT_EQ(sum, (12u << 20) / (64 * 1024));

  // A 256 KiB request is kept, not raised to the default, so the size stays under 1 MiB; an empty
  // name is accepted.
  const auto small = run_on_thread_and_join(256u << 10, "", [&] { size = own_stack_size(); });
  ASSERT_TRUE(small.has_value());
  EXPECT_LT(size, 1u << 20);
}

TEST(Thread, JoinedThreadReportsAnExceptionalEnd) {
  ::testing::internal::CaptureStderr();
  const auto r =
      run_on_thread_and_join(1u << 20, "fails", [] { throw FatalError("Failed to register hotkey"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to register hotkey\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(*r);
}

TEST(Thread, DetachedThreadRunsItsBodyAndSurvivesAFatalError) {
  std::promise<std::pair<std::string, bool>> seen;
  auto future = seen.get_future();
  ASSERT_TRUE(spawn_detached([&] {
                pthread_attr_t attr;
                int state = 0;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getdetachstate(&attr, &state);
                pthread_attr_destroy(&attr);
                seen.set_value({"ran", state == PTHREAD_CREATE_DETACHED});
              }).has_value());
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [text, detached] = future.get();
  EXPECT_EQ(text, "ran");
  EXPECT_TRUE(detached);

  // A fatal error ends only that thread, with its message on standard error.
  // The message follows the unwinding: wait until it is there.
  OutputCapture capture(OutputCapture::kStderr);
  const bool spawned = spawn_detached([] { throw FatalError("Failed to spawn thread"); }).has_value();
  // The message is printed only after the detached thread has unwound, so the capture is polled
  // until it appears. Both results are checked only after release(), so a failed assertion cannot
  // leave standard error captured.
  const bool printed = spawned && eventually([&] { return capture.peek() == "Failed to spawn thread\n"; });
  const std::string err = capture.release();
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(printed) << err;
  EXPECT_EQ(err, "Failed to spawn thread\n");
}

}  // namespace
}  // namespace tarrow::platform
