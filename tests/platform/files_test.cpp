#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace tarrow::platform {
namespace {

namespace fs = std::filesystem;
using tarrow::testing::read_file;
using tarrow::testing::write_file;

class AtomicWriteTest : public ::testing::Test {
 protected:
  static std::vector<std::string> folder_names(const fs::path& folder) { return testing::names_in(folder); }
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

// --- Refusing what is not a regular file

// Each way of using a file by its path, with the bytes it would write.
struct FileUse {
  std::string name;
  std::function<bool(const fs::path&)> succeeds;
};

const std::vector<FileUse> kUses{
    {"Read", [](const fs::path& p) { return read_regular_file(p).has_value(); }},
    {"Append", [](const fs::path& p) { return append_to_regular_file(p, "line\n").has_value(); }},
    {"Overwrite", [](const fs::path& p) { return overwrite_regular_file(p, "report").has_value(); }},
    {"ReplaceAtomically", [](const fs::path& p) { return write_file_atomically(p, "{}").has_value(); }},
};

class NotARegularFileTest : public ::testing::TestWithParam<testing::Special> {};

// A FIFO (no one or the test reading it), a folder, a socket, a device or a
// link to a FIFO at the path: every use refuses it at once, leaves it as it
// was, writes nothing into it and leaves nothing beside it.
TEST_P(NotARegularFileTest, EveryUseRefusesItWithoutWaitingAndLeavesItAlone) {
  tarrow::testing::TempDir dir;
  const auto path = dir / "file";
  testing::SpecialFile special(GetParam(), path);
  if (!special.made()) GTEST_SKIP() << "this machine cannot make one: " << special.why();
  for (const auto& use : kUses) {
    bool succeeded = true;
    EXPECT_TRUE(testing::finishes_without_waiting([&] { succeeded = use.succeeds(path); }, special.fifo()))
        << use.name;
    EXPECT_FALSE(succeeded) << use.name;
    EXPECT_TRUE(special.unchanged()) << use.name;
    EXPECT_EQ(testing::names_in(dir.path()), special.own_names()) << use.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFileTest, ::testing::ValuesIn(testing::kAllSpecials),
                         [](const auto& info) { return testing::special_name(info.param); });

TEST(RegularFileTest, RefusalsNameTheReason) {
  tarrow::testing::TempDir dir;
  testing::SpecialFile fifo(testing::Special::FifoWithReader, dir / "fifo");
  fs::create_directories(dir / "folder");
  const std::string not_regular = "not a regular file";
  const std::string is_a_directory = std::make_error_code(std::errc::is_a_directory).message();
  EXPECT_EQ(read_regular_file(dir / "fifo"), std::unexpected(not_regular));
  EXPECT_EQ(append_to_regular_file(dir / "fifo", "x"), std::unexpected(not_regular));
  EXPECT_EQ(overwrite_regular_file(dir / "fifo", "x"), std::unexpected(not_regular));
  EXPECT_EQ(write_file_atomically(dir / "fifo", "x"), std::unexpected(not_regular));
  EXPECT_EQ(read_regular_file(dir / "folder"), std::unexpected(is_a_directory));
  EXPECT_EQ(append_to_regular_file(dir / "folder", "x"), std::unexpected(is_a_directory));
  EXPECT_EQ(overwrite_regular_file(dir / "folder", "x"), std::unexpected(is_a_directory));
  // Nothing is created where the folder is missing.
  const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
  EXPECT_EQ(append_to_regular_file(dir / "missing" / "log", "x"), std::unexpected(missing));
  EXPECT_EQ(overwrite_regular_file(dir / "missing" / "log", "x"), std::unexpected(missing));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Appending adds to the end and overwriting replaces the whole content, on
// the file itself or through a link to it; a missing file is created.
TEST(RegularFileTest, AppendAddsAndOverwriteReplacesThroughALinkToo) {
  tarrow::testing::TempDir dir;
  const auto real = dir / "real.log";
  const auto link = dir / "link.log";
  fs::create_symlink("real.log", link);

  ASSERT_TRUE(append_to_regular_file(link, "one\n").has_value());
  ASSERT_TRUE(append_to_regular_file(real, "two\n").has_value());
  ASSERT_TRUE(append_to_regular_file(link, "").has_value());
  EXPECT_EQ(read_file(real), "one\ntwo\n");

  ASSERT_TRUE(overwrite_regular_file(link, "short").has_value());
  EXPECT_EQ(read_file(real), "short");
  EXPECT_TRUE(fs::is_symlink(link));
  ASSERT_TRUE(overwrite_regular_file(dir / "new.log", "new").has_value());
  EXPECT_EQ(read_file(dir / "new.log"), "new");
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"link.log", "new.log", "real.log"}));
}

}  // namespace
}  // namespace tarrow::platform
