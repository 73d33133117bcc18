// Things that are not regular files, made at a path where the application
// expects one: a FIFO (with and without a reader), a folder, a socket, a
// character device and a link to a FIFO. And a bounded wait for a call that
// might block on one of them, so that a test fails with a clear message
// instead of hanging.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarrow::testing {

enum class Special { FifoWithoutReader, FifoWithReader, Folder, Socket, Device, LinkToFifo };

inline std::string special_name(Special kind) {
  switch (kind) {
    case Special::FifoWithoutReader:
      return "FifoWithoutReader";
    case Special::FifoWithReader:
      return "FifoWithReader";
    case Special::Folder:
      return "Folder";
    case Special::Socket:
      return "Socket";
    case Special::Device:
      return "Device";
    case Special::LinkToFifo:
      return "LinkToFifo";
  }
  return "?";
}

inline const std::vector<Special> kAllSpecials{
    Special::FifoWithoutReader, Special::FifoWithReader, Special::Folder, Special::Socket, Special::Device,
    Special::LinkToFifo};

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One special file at `path`, kept (and its descriptors open) as long as the
// object lives. made() is false, with the reason in why(), when the machine
// does not allow the kind (a device node needs the right to make one).
class SpecialFile {
 public:
  SpecialFile(Special kind, std::filesystem::path path) : kind_(kind), path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    switch (kind) {
      case Special::FifoWithoutReader:
      case Special::FifoWithReader:
        make_fifo(path_);
        if (kind == Special::FifoWithReader && why_.empty()) {
          fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
          if (fd_ < 0) why_ = std::strerror(errno);
        }
        break;
      case Special::Folder:
        std::filesystem::create_directories(path_ / "inside");
        break;
      case Special::Socket: {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = path_.string();
        if (name.size() >= sizeof address.sun_path) {
          why_ = "socket path too long";
          break;
        }
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0) {
          why_ = std::strerror(errno);
        }
        break;
      }
      case Special::Device:
        // The null device's numbers: writing to it is harmless if a fault
        // lets a write through.
        if (::mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) why_ = std::strerror(errno);
        break;
      case Special::LinkToFifo:
        fifo_ = path_.parent_path() / (path_.filename().string() + ".fifo-target");
        make_fifo(fifo_);
        std::filesystem::create_symlink(fifo_.filename(), path_);
        break;
    }
  }
  ~SpecialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpecialFile(const SpecialFile&) = delete;
  SpecialFile& operator=(const SpecialFile&) = delete;

  [[nodiscard]] bool made() const { return why_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] Special kind() const { return kind_; }

  // The FIFO that a call could block on, if any.
  [[nodiscard]] std::filesystem::path fifo() const {
    if (kind_ == Special::FifoWithoutReader || kind_ == Special::FifoWithReader) return path_;
    return fifo_;
  }

  // Whether the path still holds the same kind of thing, untouched: a write
  // that replaced or entered it fails this.
  [[nodiscard]] bool unchanged() const {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) return false;
    switch (kind_) {
      case Special::FifoWithoutReader:
      case Special::FifoWithReader:
        return S_ISFIFO(st.st_mode) && nothing_in_the_pipe();
      case Special::Folder:
        return S_ISDIR(st.st_mode) && names_in(path_) == std::vector<std::string>{"inside"};
      case Special::Socket:
        return S_ISSOCK(st.st_mode);
      case Special::Device:
        return S_ISCHR(st.st_mode);
      case Special::LinkToFifo: {
        struct stat target{};
        return S_ISLNK(st.st_mode) && ::lstat(fifo_.c_str(), &target) == 0 && S_ISFIFO(target.st_mode);
      }
    }
    return false;
  }

  // The entries beside the path that a test expects in its folder.
  [[nodiscard]] std::vector<std::string> own_names() const {
    std::vector<std::string> names{path_.filename().string()};
    if (!fifo_.empty()) names.push_back(fifo_.filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void make_fifo(const std::filesystem::path& at) {
    if (::mkfifo(at.c_str(), 0600) != 0) why_ = std::strerror(errno);
  }
  // With the test's reader open, a writer that went through would have left
  // bytes in the pipe.
  [[nodiscard]] bool nothing_in_the_pipe() const {
    if (kind_ != Special::FifoWithReader) return true;
    char byte;
    return ::read(fd_, &byte, 1) <= 0;
  }

  Special kind_;
  std::filesystem::path path_;
  std::filesystem::path fifo_;
  std::string why_;
  int fd_ = -1;
};

// Runs `call` on a thread of its own and gives it 60 s. A call that is still
// blocked then (on the FIFO `fifo`, if not empty) is released by opening the
// FIFO's both ends, so the test goes on and fails with this message.
inline ::testing::AssertionResult finishes_without_waiting(const std::function<void()>& call,
                                                           const std::filesystem::path& fifo) {
  std::packaged_task<void()> task(call);
  auto done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    thread.join();
    return ::testing::AssertionSuccess();
  }
  int release = -1;
  if (!fifo.empty()) release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    thread.join();
    if (release >= 0) ::close(release);
    return ::testing::AssertionFailure()
           << "the call waited on " << fifo << " until the test opened its other end";
  }
  thread.detach();
  return ::testing::AssertionFailure() << "the call is still blocked after 120 s";
}

}  // namespace tarrow::testing
