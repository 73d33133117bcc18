#include "lib/crash_log.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarrow {
namespace {

using testing::TempDir;

TEST(CrashLog, ReplacesTheFileBesideTheExecutable) {
  TempDir dir;
  testing::write_file(dir / "tarrow-crash.log", "an older, much longer crash report\n\n\n");
  ::testing::internal::CaptureStderr();
  write_crash_report({"cannot open display", "BuildError { message: \"cannot open display\" }"},
                     dir / "tarrow");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "error while running the desktop shell: cannot open display\n");
  EXPECT_EQ(testing::read_file(dir / "tarrow-crash.log"),
            "cannot open display\nBuildError { message: \"cannot open display\" }");
}

TEST(CrashLog, WithoutAWritableDirectoryOnlyTheLineIsPrinted) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  write_crash_report({"boom", "debug"}, dir / "missing-folder" / "tarrow");
  write_crash_report({"boom", "debug"}, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error while running the desktop shell: boom\nerror while running the desktop shell: boom\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

}  // namespace
}  // namespace tarrow
