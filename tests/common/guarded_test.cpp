#include "common/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "common/fatal.hpp"

namespace tarrow {
namespace {

TEST(Guarded, ThrowingWhileHoldingPoisonsForGood) {
  Guarded<std::string> state("before");
  {
    auto lock = state.lock();
    EXPECT_FALSE(lock.poisoned());
  }
  EXPECT_FALSE(state.poisoned());

  // A fatal error on another thread while it holds the lock.
  ::testing::internal::CaptureStderr();
  std::thread([&] {
    run_thread_body([&] {
      auto lock = state.lock();
      *lock = "during";
      throw FatalError("boom");
    });
  }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "boom\n");

  EXPECT_TRUE(state.poisoned());
  for (int i = 0; i < 2; ++i) {
    auto lock = state.lock();  // still granted, every time
    EXPECT_TRUE(lock.poisoned());
    EXPECT_EQ(*lock, "during");
  }
}

TEST(Guarded, ExceptionsThatDoNotCrossTheLockLeaveItHealthy) {
  Guarded<int> state(1);
  try {
    throw std::runtime_error("outside");
  } catch (const std::exception&) {
    // A lock taken and released while an exception is being handled.
    auto lock = state.lock();
    *lock = 2;
  }
  try {
    auto lock = state.lock();
    try {
      throw std::runtime_error("caught while held");
    } catch (const std::exception&) {
    }
  } catch (...) {
  }
  EXPECT_FALSE(state.poisoned());
  EXPECT_EQ(*state.lock(), 2);
}

TEST(Guarded, MovedLockKeepsTheMutexUntilItsOwnEnd) {
  Guarded<int> state(0);
  {
    auto first = state.lock();
    auto second = std::move(first);
    *second = 5;
  }
  // The lock was released exactly once: locking again does not deadlock.
  auto again = state.lock();
  EXPECT_EQ(*again, 5);
  EXPECT_FALSE(again.poisoned());
}

}  // namespace
}  // namespace tarrow
