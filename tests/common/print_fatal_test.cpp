/*
 * Tests the print helpers and the fatal-error wrappers. print_out, out_line and err_line each
 * write one line ending in a line feed, and lines written from several threads at once come out
 * whole. run_thread_body reports on stderr whatever its body throws, then returns. run_main_body
 * passes the body's return value through, or turns a FatalError into kFatalExitCode.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.hpp"
#include "common/print.hpp"

namespace tarrow {
namespace {

TEST(Print, LinesEndWithALineFeed) {
  ::testing::internal::CaptureStdout();
  print_out("one");
  out_line("{} and {}", "two", 3);
  // An empty text still yields its own line feed, which gives the blank line at the end of the
  // expected output.
  print_out("");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one\ntwo and 3\n\n");

  ::testing::internal::CaptureStderr();
  err_line("error: {}", "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: x\n");
}

TEST(Print, LinesFromManyThreadsNeverMix) {
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string line(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) print_out(line);
    });
  }
  for (auto& t : threads) t.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  // Each line is cut at its line feed. 8 threads times 200 writes must give 1600 lines, each of
  // 200 copies of one letter, so any interleaving shows up as a wrong length or a mixed letter.
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(out.data() + start, end - start);
    ASSERT_EQ(line.size(), 200U);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "mixed line";
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 8U * 200U);
}

TEST(Fatal, ThreadBodyPrintsTheMessageAndEndsQuietly) {
  ::testing::internal::CaptureStderr();
  bool after = false;
  run_thread_body([&] {
    throw FatalError("Failed to spawn thread");
    after = true;  // never reached
  });
  run_thread_body([] { throw std::runtime_error("plain exception"); });
  // A thrown value that is not an exception still ends the body with a fixed message instead of
  // escaping.
  run_thread_body([] { throw 7; });
  bool ran = false;
  run_thread_body([&] { ran = true; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(after);
  EXPECT_TRUE(ran);
  EXPECT_EQ(err, "Failed to spawn thread\nplain exception\nthread ended by an unknown exception\n");
}

TEST(Fatal, MainBodyEndsWith101OnAFatalError) {
  EXPECT_EQ(run_main_body([] { return 0; }), 0);
  EXPECT_EQ(run_main_body([] { return 3; }), 3);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_main_body([]() -> int { throw FatalError("out of threads"); }), kFatalExitCode);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "out of threads\n");
  EXPECT_EQ(kFatalExitCode, 101);
}

}  // namespace
}  // namespace tarrow
