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

namespace tarrow::platform {
namespace {

namespace fs = std::filesystem;

// As many links as the system itself follows in one path before it gives up.
constexpr int kMaxLinks = 40;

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

// Opens `path` with `flags` without ever waiting and keeps it only when it is
// a regular file. What stands there is looked at first, so that a device is
// not even opened (opening some has effects of its own); fstat then decides
// on what was opened, in case the path changed in between. Without
// O_NONBLOCK, opening a FIFO waits until some process opens its other end,
// which may be never; the flag is dropped again once the file is known to be
// regular, where it changes nothing anyway.
std::expected<Descriptor, std::string> open_regular(const fs::path& path, int flags) {
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    return std::unexpected(not_regular_reason(before.st_mode));
  }
  Descriptor fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) return std::unexpected(reason(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(reason(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_reason(st.st_mode));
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
    struct stat st {};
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
  struct stat st {};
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
  auto fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT);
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
  struct stat st {};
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
  // by more than the old ones were.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
  if (fd < 0) return std::unexpected(reason(errno));

  int error = 0;
  if (mode && ::fchmod(fd, *mode) != 0) error = errno;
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

}  // namespace tarrow::platform
