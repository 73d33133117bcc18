#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarrow::platform {
namespace {

namespace fs = std::filesystem;
using tarrow::testing::read_file;
using tarrow::testing::write_file;

class AtomicWriteTest : public ::testing::Test {
 protected:
  std::vector<std::string> folder_names(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> folder_names() const { return folder_names(dir.path()); }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  tarrow::testing::TempDir dir;
};

TEST_F(AtomicWriteTest, CreatesAndReplacesWithExactlyTheNewBytes) {
  const auto target = dir / "hotkey.json";
  ASSERT_TRUE(write_file_atomically(target, "a longer first content").has_value());
  EXPECT_EQ(read_file(target), "a longer first content");

  ASSERT_TRUE(write_file_atomically(target, "short").has_value());
  EXPECT_EQ(read_file(target), "short");
  ASSERT_TRUE(write_file_atomically(target, "").has_value());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"hotkey.json"});
}

TEST_F(AtomicWriteTest, AFailedReplaceKeepsTheTargetAndLeavesNoTemporary) {
  // A directory where the file should be: the rename over it fails.
  const auto target = dir / "hotkey.json";
  fs::create_directories(target / "inside");
  const auto written = write_file_atomically(target, "new");
  EXPECT_EQ(written, std::unexpected(std::make_error_code(std::errc::is_a_directory).message()));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(folder_names(), std::vector<std::string>{"hotkey.json"});
}

TEST_F(AtomicWriteTest, AMissingFolderIsTheSystemsErrorAndCreatesNothing) {
  const auto written = write_file_atomically(dir / "missing" / "hotkey.json", "new");
  EXPECT_EQ(written, std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message()));
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(AtomicWriteTest, TheFileKeepsItsMode) {
  const auto target = dir / "hotkey.json";
  for (const mode_t mode : {0600, 0640, 0604}) {
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(write_file_atomically(target, "new").has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
  }
  EXPECT_EQ(folder_names(), std::vector<std::string>{"hotkey.json"});
}

TEST_F(AtomicWriteTest, ANewFileGetsTheModeTheUmaskLeaves) {
  const mode_t previous = ::umask(027);
  const auto written = write_file_atomically(dir / "hotkey.json", "new");
  ::umask(previous);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(mode_of(dir / "hotkey.json"), 0640u);
}

// A link in the settings folder to a file elsewhere, as a user who keeps the
// setting under version control has it; and a chain of two links, relative
// and absolute.
TEST_F(AtomicWriteTest, ALinkIsWrittenThroughToItsTargetAndStaysALink) {
  const auto settings = dir / "settings";
  const auto elsewhere = dir / "dotfiles";
  fs::create_directories(settings);
  fs::create_directories(elsewhere);
  const auto real = elsewhere / "hotkey.json";
  write_file(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const auto middle = elsewhere / "current.json";
  fs::create_symlink("hotkey.json", middle);  // relative to its own folder
  const auto link = settings / "hotkey.json";
  fs::create_symlink(middle, link);

  ASSERT_TRUE(write_file_atomically(link, "new").has_value());
  EXPECT_EQ(read_file(real), "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), middle);
  EXPECT_TRUE(fs::is_symlink(middle));
  EXPECT_EQ(fs::read_symlink(middle), "hotkey.json");
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_EQ(folder_names(settings), std::vector<std::string>{"hotkey.json"});
  EXPECT_EQ(folder_names(elsewhere), (std::vector<std::string>{"current.json", "hotkey.json"}));
}

TEST_F(AtomicWriteTest, ALinkToAMissingFileCreatesTheTarget) {
  const auto link = dir / "hotkey.json";
  fs::create_symlink("real.json", link);
  ASSERT_TRUE(write_file_atomically(link, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(dir / "real.json"), "new");
}

TEST_F(AtomicWriteTest, ALinkLoopIsTheSystemsErrorAndChangesNothing) {
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  const auto written = write_file_atomically(dir / "a", "new");
  EXPECT_EQ(written, std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels).message()));
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs::read_symlink(dir / "a"), "b");
}

}  // namespace
}  // namespace tarrow::platform
