/*
 * Tests write_crash_report, which takes a short message, a detailed text and an optional
 * executable path. It always prints one error line to standard error, and it writes the two texts,
 * joined by a newline, to tarrow-crash.log in the executable's folder. The tests cover replacing
 * an older log, a missing folder or missing path, and a special file at the log's path.
 */
#include "lib/crash_log.hpp"

#include <gtest/gtest.h>

#include "support/output_capture.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace tarrow {
namespace {

using testing::TempDir;

TEST(CrashLog, ReplacesTheFileBesideTheExecutable) {
  TempDir dir;
  // The older content is longer than the new report, so an exact match afterwards shows the file
  // was truncated, not overwritten in place.
  testing::write_file(dir / "tarrow-crash.log", "an older, much longer crash report\n\n\n");
  ::testing::internal::CaptureStderr();
  write_crash_report({"cannot open display", "BuildError { message: \"cannot open display\" }"},
                     dir / "tarrow");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the short message goes to standard error. The detailed text goes only to the file.
  EXPECT_EQ(err, "error while running the desktop shell: cannot open display\n");
  EXPECT_EQ(testing::read_file(dir / "tarrow-crash.log"),
            "cannot open display\nBuildError { message: \"cannot open display\" }");
}

TEST(CrashLog, WithoutAWritableDirectoryOnlyTheLineIsPrinted) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  // The executable's folder does not exist. The report must not create it, and only the line is
  // printed.
  write_crash_report({"boom", "debug"}, dir / "missing-folder" / "tarrow");
  // With no executable path at all, the report still prints the line.
  write_crash_report({"boom", "debug"}, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error while running the desktop shell: boom\nerror while running the desktop shell: boom\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

class CrashLogSpecialTest : public ::testing::TestWithParam<testing::Special> {};

// Something other than a regular file at tarrow-crash.log: only the line on
// standard error is written, at once, and the thing stays as it was.
TEST_P(CrashLogSpecialTest, OnlyTheLineIsPrinted) {
  TempDir dir;
  testing::SpecialFile special(GetParam(), dir / "tarrow-crash.log");
  // Kinds this machine cannot create are skipped instead of failing.
  if (!special.made()) GTEST_SKIP() << "this machine cannot make one: " << special.why();
  testing::OutputCapture err(testing::OutputCapture::kStderr);
  // The call must return without waiting, even when a FIFO would block an open for writing.
  EXPECT_TRUE(testing::finishes_without_waiting(
      [&] { write_crash_report({"boom", "debug"}, dir / "tarrow"); }, special.fifo()));
  EXPECT_EQ(err.release(), "error while running the desktop shell: boom\n");
  EXPECT_TRUE(special.unchanged());
  // No other file, such as a temporary, may appear beside the special file.
  EXPECT_EQ(testing::names_in(dir.path()), special.own_names());
}

// One instance runs per special kind, named by special_name.
INSTANTIATE_TEST_SUITE_P(Kinds, CrashLogSpecialTest, ::testing::ValuesIn(testing::kAllSpecials),
                         [](const auto& info) { return testing::special_name(info.param); });

}  // namespace
}  // namespace tarrow
