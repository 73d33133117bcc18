/*
 * Tests write_app_log and write_app_log_at against an app built on the headless backend, with its
 * data directory in a temporary directory. Each test builds the app through make_app, writes
 * lines, then reads logs/tarrow.log back. This checks the "[seconds] text" line format, that the
 * logs directory is created, and that failures are silent. The parametrised suite puts each
 * special-file kind at the log path. It checks that a write there neither blocks nor prints, and
 * leaves the file as it was.
 */
#include "app_log/app_log.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless_backend.hpp"
#include "support/output_capture.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace tarrow {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

class AppLogTest : public ::testing::Test {
 protected:
  // Takes a PathResult so a test can pass a directory or an error, the latter building an app with
  // no data directory; EXPECT_TRUE is used because ASSERT_* cannot stand in a function that
  // returns a value.
  shell::AppHandle make_app(shell::PathResolver::PathResult data_dir) {
    backend_ = std::make_shared<shell::HeadlessBackend>();
    shell::Builder builder(backend_);
    builder.paths({.app_data_dir = std::move(data_dir)});
    auto app = builder.build(shell::testing::minimal_context());
    EXPECT_TRUE(app.has_value());
    return app->handle();
  }
  std::filesystem::path log_path() const { return dir_.path() / "logs" / "tarrow.log"; }

  TempDir dir_;
  std::shared_ptr<shell::HeadlessBackend> backend_;
};

TEST_F(AppLogTest, CreatesTheDirectoryAndAppendsOneLinePerCall) {
  auto app = make_app(dir_.path());
  // The stamp is whole seconds since the epoch, written in brackets before the message.
  write_app_log_at(app, "Reader fetch failed: x", system_clock::time_point(seconds(1700000000)));
  EXPECT_EQ(read_file(log_path()), "[1700000000] Reader fetch failed: x\n");

  write_app_log_at(app, "", system_clock::time_point(seconds(7)));
  // 42999 ms is cut down to 42, not rounded; the empty message still gives "[7] ", and the newline
  // inside the message is written as it is.
  write_app_log_at(app, "two\nlines", system_clock::time_point(milliseconds(42999)));
  EXPECT_EQ(read_file(log_path()), "[1700000000] Reader fetch failed: x\n[7] \n[42] two\nlines\n");
}

TEST_F(AppLogTest, ClockBeforeTheEpochGivesZero) {
  auto app = make_app(dir_.path());
  // One day before the epoch is clamped to 0, not written as a negative number.
  write_app_log_at(app, "old", system_clock::time_point(seconds(-86400)));
  EXPECT_EQ(read_file(log_path()), "[0] old\n");
}

TEST_F(AppLogTest, RealClockWritesWholeSeconds) {
  auto app = make_app(dir_.path());
  // Taken before the write, so the written stamp must lie between this and five seconds later.
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  write_app_log(app, "now");
  const std::string line = read_file(log_path());
  ASSERT_EQ(line.front(), '[');
  // The digits between '[' and the first ']'.
  const auto stamp = std::stoll(line.substr(1, line.find(']') - 1));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 5);
  EXPECT_EQ(line.substr(line.find(']')), "] now\n");
}

TEST_F(AppLogTest, FailuresAreSilentNoOps) {
  // A file where the logs directory should be.
  testing::write_file(dir_.path() / "logs", "not a directory");
  auto app = make_app(dir_.path());
  write_app_log(app, "dropped");
  // The file still holding its text shows that nothing was appended to it or put in its place.
  EXPECT_EQ(read_file(dir_.path() / "logs"), "not a directory");

  // No application data directory at all.
  auto no_dir = make_app(std::unexpected(std::string("no home directory")));
  write_app_log(no_dir, "dropped too");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs" / "tarrow.log"));
}

}  // namespace
}  // namespace tarrow

namespace tarrow {
namespace {

// Runs once for each special-file kind in testing::kAllSpecials.
class AppLogSpecialTest : public ::testing::TestWithParam<testing::Special> {};

// Something other than a regular file at logs/tarrow.log: the line is
// dropped at once, silently, and the thing stays as it was.
TEST_P(AppLogSpecialTest, TheLineIsDroppedWithoutWaiting) {
  TempDir dir;
  testing::SpecialFile special(GetParam(), dir / "logs" / "tarrow.log");
  // Kinds this machine cannot make are skipped with the reason, not failed.
  if (!special.made()) GTEST_SKIP() << "this machine cannot make one: " << special.why();
  auto backend = std::make_shared<shell::HeadlessBackend>();
  shell::Builder builder(backend);
  builder.paths({.app_data_dir = dir.path()});
  auto app = builder.build(shell::testing::minimal_context());
  ASSERT_TRUE(app.has_value());

  // Both streams are captured so the test can check that the dropped line printed nothing.
  testing::OutputCapture err(testing::OutputCapture::kStderr);
  testing::OutputCapture out(testing::OutputCapture::kStdout);
  EXPECT_TRUE(testing::finishes_without_waiting(
      [&] { write_app_log(app->handle(), "Reader fetch failed: x"); }, special.fifo()));
  EXPECT_EQ(out.release(), "");
  EXPECT_EQ(err.release(), "");
  EXPECT_TRUE(special.unchanged());
  // The logs directory holds only the special file's own names, so no other file was created
  // beside it.
  EXPECT_EQ(testing::names_in(dir / "logs"), special.own_names());
}

// Each instance is named by special_name of its kind.
INSTANTIATE_TEST_SUITE_P(Kinds, AppLogSpecialTest, ::testing::ValuesIn(testing::kAllSpecials),
                         [](const auto& info) { return testing::special_name(info.param); });

}  // namespace
}  // namespace tarrow
