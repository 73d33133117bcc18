#include "platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace tarrow::platform {
namespace {

namespace fs = std::filesystem;

// As many links as the system itself follows in one path before it gives up.
constexpr int kMaxLinks = 40;

// The modes of what the user's data is kept in: their owner's alone.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;
// The usual mode for a new file, less the umask: for what anyone may read.
constexpr mode_t kUsualFile = 0666;

std::string reason(int error_number) { return std::generic_category().message(error_number); }

// Why a thing that is not a regular file is refused: a folder with the
// system's own words, anything else plainly.
std::string not_regular_reason(mode_t mode) {
  return S_ISDIR(mode) ? reason(EISDIR) : std::string("not a regular file");
}

// An open file descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes it now; 0 or the reason.
  int close() {
    const int result = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// How a file that open_regular creates is made.
enum class NewFile {
  Usual,    // 0666 less the umask
  Private,  // 0600 whatever the umask
};

// Opens `path` with `flags` without ever waiting and keeps it only when it is
// a regular file. What stands there is looked at first, so that a device is
// not even opened (opening some has effects of its own); fstat then decides
// on what was opened, in case the path changed in between. Without
// O_NONBLOCK, opening a FIFO waits until some process opens its other end,
// which may be never; the flag is dropped again once the file is known to be
// regular, where it changes nothing anyway. A file that O_CREAT makes gets
// the mode `made`.
std::expected<Descriptor, std::string> open_regular(const fs::path& path, int flags,
                                                    NewFile made = NewFile::Usual) {
  struct stat before{};
  const int found = ::stat(path.c_str(), &before);
  const bool missing = found != 0 && errno == ENOENT;
  if (found == 0 && !S_ISREG(before.st_mode)) return std::unexpected(not_regular_reason(before.st_mode));
  const mode_t mode = made == NewFile::Private ? kPrivateFile : kUsualFile;
  Descriptor fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.get() < 0) return std::unexpected(reason(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(reason(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_reason(st.st_mode));
  // A umask can narrow a private file further, to one its owner cannot write
  // again; a file that was there before keeps its mode.
  if (missing && (flags & O_CREAT) != 0 && made == NewFile::Private && (st.st_mode & 07777) != kPrivateFile &&
      ::fchmod(fd.get(), kPrivateFile) != 0)
    return std::unexpected(reason(errno));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(reason(errno));
  return fd;
}

// The file a write to `path` lands in: `path` with every symbolic link at its
// end followed, relative targets taken from the link's own folder. The final
// target need not exist yet.
std::expected<fs::path, int> final_target(fs::path path) {
  for (int links = 0;; ++links) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (links == kMaxLinks) return std::unexpected(ELOOP);
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

// A name for the temporary file beside `path` that no other writer picks.
fs::path temporary_path_beside(const fs::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t tag = random();
  return path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), tag);
}

// Flushes the folder's entries (a new or renamed name) to disk.
int sync_folder(const fs::path& folder) {
  const int fd =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// Writes the whole of `bytes` to `fd`, in one write unless the system takes
// less; 0 or the reason.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The same, then flushed to disk.
int write_all_and_sync(int fd, std::string_view bytes) {
  if (const int error = write_all(fd, bytes); error != 0) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Writes `bytes` to an opened file and closes it; nothing or the reason.
std::expected<void, std::string> write_and_close(Descriptor fd, std::string_view bytes) {
  int error = write_all(fd.get(), bytes);
  if (const int closed = fd.close(); error == 0) error = closed;
  if (error != 0) return std::unexpected(reason(error));
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string text;
  struct stat st{};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(reason(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::expected<void, std::string> append_to_regular_file(const fs::path& path, std::string_view bytes) {
  auto fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, NewFile::Private);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return write_and_close(std::move(*fd), bytes);
}

std::expected<void, std::string> overwrite_regular_file(const fs::path& path, std::string_view bytes) {
  // Truncated only once it is known to be a regular file.
  auto fd = open_regular(path, O_WRONLY | O_CREAT);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(reason(errno));
  return write_and_close(std::move(*fd), bytes);
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
  const auto target = final_target(path);
  if (!target) return std::unexpected(reason(target.error()));

  // The mode the target has now, if it exists.
  std::optional<mode_t> mode;
  struct stat st{};
  if (::stat(target->c_str(), &st) == 0) {
    // A FIFO, socket, device or folder there is left in place.
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_reason(st.st_mode));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(reason(errno));
  }

  const fs::path temporary = temporary_path_beside(*target);
  const fs::path folder = target->parent_path();
  // Private until the mode is set, so that the new bytes are never readable
  // by more than the old ones were; a new file stays private, whatever the
  // umask took away.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return std::unexpected(reason(errno));

  int error = 0;
  if (::fchmod(fd, mode.value_or(kPrivateFile)) != 0) error = errno;
  if (error == 0) error = write_all_and_sync(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) error = sync_folder(folder);
  if (error == 0 && ::rename(temporary.c_str(), target->c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(reason(error));
  }
  // The rename itself is on disk only once the folder is.
  if (const int synced = sync_folder(folder); synced != 0) return std::unexpected(reason(synced));
  return {};
}

namespace {

std::string not_a_folder(const fs::path& folder) { return folder.string() + " is not a folder"; }

std::string cannot_create(const fs::path& folder, int error_number) {
  return fmt::format("cannot create {}: {}", folder.string(), reason(error_number));
}

// Makes the missing folder `folder` (its parent exists) open to its owner
// alone. A umask can narrow what mkdir gives, even to a folder that its owner
// cannot enter, so the mode is set again where it came out otherwise. A
// folder that another process made in the meantime is taken as it is.
std::expected<void, std::string> make_private(const fs::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolder) != 0) {
    const int error = errno;
    struct stat st{};
    if (error == EEXIST) {
      if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return std::unexpected(not_a_folder(folder));
    }
    return std::unexpected(cannot_create(folder, error));
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(cannot_create(folder, errno));
  if ((st.st_mode & 07777) != kPrivateFolder && ::chmod(folder.c_str(), kPrivateFolder) != 0)
    return std::unexpected(cannot_create(folder, errno));
  return {};
}

}  // namespace

std::expected<void, std::string> create_private_folder(const fs::path& path, ExistingFolder existing) {
  // The folders to make, from `path` up to the first that stands there.
  std::vector<fs::path> missing;
  fs::path at = path;
  struct stat st{};
  while (true) {
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(not_a_folder(at));
      break;
    }
    // A file above makes the path "not a directory": it is found further up.
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(cannot_create(at, errno));
    missing.push_back(at);
    const fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (auto made = make_private(*folder); !made) return made;
  }
  // What grants the group and others anything loses it; the owner's own
  // bits stay as the owner set them.
  if (missing.empty() && existing == ExistingFolder::Narrowed && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0) {
    return std::unexpected(fmt::format("cannot make {} private: {}", path.string(), reason(errno)));
  }
  return {};
}

}  // namespace tarrow::platform
