#include "platform/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/read_only_folder.hpp"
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
    struct stat st{};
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
  EXPECT_EQ(written,
            std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels).message()));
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

// --- Modes: what the user's data is kept in is the user's alone

// A path's permission bits in octal (of a link itself, not its target), or
// "missing".
std::string mode_text(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:04o}", st.st_mode & 07777);
}

// Runs `call` under the umask `mask` and puts the umask back.
template <class Call>
auto with_umask(mode_t mask, Call call) {
  const mode_t previous = ::umask(mask);
  auto result = call();
  ::umask(previous);
  return result;
}

// The umasks the modes are tried under: the usual one, one that takes nothing
// away, one that takes the owner's search and write bits, and one that takes
// everything.
const auto kUmasks = ::testing::Values(mode_t{022}, mode_t{0}, mode_t{0300}, mode_t{0777});
std::string umask_name(const ::testing::TestParamInfo<mode_t>& info) {
  return fmt::format("Umask{:03o}", info.param);
}

class NewFileModeTest : public ::testing::TestWithParam<mode_t> {};

// A file that appending or a replacement makes is its owner's alone, whatever
// the umask; the report that overwriting writes gets the usual mode for a new
// file. A file that was there keeps its mode.
TEST_P(NewFileModeTest, ANewFileIsTheOwnersAloneButForTheOverwrittenReport) {
  const mode_t mask = GetParam();
  tarrow::testing::TempDir dir;
  const std::vector<std::pair<FileUse, std::string>> uses{
      {kUses[1], "0600"}, {kUses[3], "0600"}, {kUses[2], fmt::format("{:04o}", 0666 & ~mask)}};
  for (const auto& [use, mode] : uses) {
    const auto made = dir / ("new-" + use.name), kept = dir / ("old-" + use.name);
    write_file(kept, "old");
    ASSERT_EQ(::chmod(kept.c_str(), 0604), 0);
    EXPECT_TRUE(with_umask(mask, [&] { return use.succeeds(made) && use.succeeds(kept); })) << use.name;
    EXPECT_EQ(mode_text(made), mode) << use.name;
    EXPECT_EQ(mode_text(kept), "0604") << use.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Umasks, NewFileModeTest, kUmasks, umask_name);

class PrivateFolderUmaskTest : public ::testing::TestWithParam<mode_t> {};

// Whatever the umask, the folder and every missing one above it are made for
// their owner alone, and the folder they were made in keeps its mode. Made
// again, nothing changes.
TEST_P(PrivateFolderUmaskTest, MissingFoldersAreTheOwnersAloneWhateverTheUmask) {
  tarrow::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0751), 0);
  for (const auto existing : {ExistingFolder::Kept, ExistingFolder::Narrowed}) {
    const std::string top = existing == ExistingFolder::Kept ? "kept" : "narrowed";
    for (int round = 0; round < 2; ++round) {
      const auto made =
          with_umask(GetParam(), [&] { return create_private_folder(dir / top / "b" / "c", existing); });
      ASSERT_TRUE(made.has_value()) << made.error();
      for (const auto& folder : {dir / top, dir / top / "b", dir / top / "b" / "c"})
        EXPECT_EQ(mode_text(folder), "0700") << folder;
    }
  }
  EXPECT_EQ(mode_text(dir.path()), "0751");
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFolderUmaskTest, kUmasks, umask_name);

// A folder that stands there keeps its mode. Asked to narrow it, a folder of
// the user's own loses what it grants its group and others and keeps its
// owner's bits; one of another account is left as it is.
TEST(PrivateFolderTest, AnExistingFolderIsNarrowedOnlyWhenAskedAndOnlyIfItIsTheUsersOwn) {
  struct Case {
    mode_t before;
    ExistingFolder existing;
    std::string after;
  };
  const std::vector<Case> cases{
      {0755, ExistingFolder::Kept, "0755"},     {0777, ExistingFolder::Kept, "0777"},
      {0755, ExistingFolder::Narrowed, "0700"}, {0777, ExistingFolder::Narrowed, "0700"},
      {0701, ExistingFolder::Narrowed, "0700"}, {0770, ExistingFolder::Narrowed, "0700"},
      {0500, ExistingFolder::Narrowed, "0500"}, {0700, ExistingFolder::Narrowed, "0700"},
  };
  tarrow::testing::TempDir dir;
  for (const auto& c : cases) {
    const auto folder =
        dir / fmt::format("{:o}-{}", c.before, c.existing == ExistingFolder::Kept ? "kept" : "narrowed");
    fs::create_directories(folder / "inside");
    ASSERT_EQ(::chmod((folder / "inside").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    const auto made = create_private_folder(folder, c.existing);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_text(folder), c.after) << folder;
    EXPECT_EQ(mode_text(folder / "inside"), "0755") << folder;
  }

  // A folder of another account.
  const auto others = dir / "others";
  fs::create_directories(others);
  ASSERT_EQ(::chmod(others.c_str(), 0755), 0);
  if (::geteuid() != 0 || ::chown(others.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "only root can hand a folder to another account";
  ASSERT_TRUE(create_private_folder(others, ExistingFolder::Narrowed).has_value());
  EXPECT_EQ(mode_text(others), "0755");
}

// Something other than a folder at the path or above it is named and left as
// it is, whether the folder would be narrowed or not; a link to a folder is
// the folder.
TEST(PrivateFolderTest, SomethingElseOnTheWayIsNotAFolder) {
  tarrow::testing::TempDir dir;
  write_file(dir / "file", "a file");
  for (const auto existing : {ExistingFolder::Kept, ExistingFolder::Narrowed}) {
    EXPECT_EQ(create_private_folder(dir / "file", existing),
              std::unexpected((dir / "file").string() + " is not a folder"));
    EXPECT_EQ(create_private_folder(dir / "file" / "a" / "b", existing),
              std::unexpected((dir / "file").string() + " is not a folder"));
  }
  EXPECT_EQ(read_file(dir / "file"), "a file");
  for (const auto kind : testing::kAllSpecials) {
    if (kind == testing::Special::Folder) continue;
    const auto path = dir / testing::special_name(kind);
    testing::SpecialFile special(kind, path);
    if (!special.made()) continue;
    bool refused = false;
    EXPECT_TRUE(testing::finishes_without_waiting(
        [&] {
          refused =
              create_private_folder(path, ExistingFolder::Narrowed) ==
                  std::unexpected(path.string() + " is not a folder") &&
              create_private_folder(path / "inside") == std::unexpected(path.string() + " is not a folder");
        },
        special.fifo()))
        << testing::special_name(kind);
    EXPECT_TRUE(refused) << testing::special_name(kind);
    EXPECT_TRUE(special.unchanged()) << testing::special_name(kind);
  }

  fs::create_directories(dir / "real");
  fs::create_symlink("real", dir / "link");
  ASSERT_TRUE(create_private_folder(dir / "link" / "inside").has_value());
  EXPECT_EQ(mode_text(dir / "real" / "inside"), "0700");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

// On a read-only file system: the folder that cannot be made, or the one that
// cannot be narrowed, is named with the system's reason; a folder left as it
// is needs no writing.
TEST(PrivateFolderTest, AFolderThatCannotBeMadeOrNarrowedGivesTheSystemsReason) {
  tarrow::testing::TempDir dir;
  const auto folder = dir / "read-only";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  testing::ReadOnlyFolder read_only(folder);
  if (!read_only.made()) GTEST_SKIP() << read_only.why();
  const std::string reason = std::make_error_code(std::errc::read_only_file_system).message();
  EXPECT_EQ(create_private_folder(folder / "a" / "b"),
            std::unexpected("cannot create " + (folder / "a").string() + ": " + reason));
  EXPECT_EQ(create_private_folder(folder, ExistingFolder::Narrowed),
            std::unexpected("cannot make " + folder.string() + " private: " + reason));
  EXPECT_TRUE(create_private_folder(folder).has_value());
  EXPECT_EQ(mode_text(folder), "0755");
}

}  // namespace
}  // namespace tarrow::platform
