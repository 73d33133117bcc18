// A folder on a read-only file system, as a test needs one: the folder is
// bound onto itself read-only in a mount namespace of the calling thread's
// own (it needs root, as the tests run here), so the thread and the programs
// it starts find it read-only and nothing else on the machine does. What is
// in the folder stays as it is; the mount goes with the object.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace tarrow::testing {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    // One namespace for the thread, kept for its later folders.
    static bool unshared = false;
    if (!unshared) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("a private mount namespace needs root: ") + std::strerror(errno);
        return;
      }
      unshared = true;
    }
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = "cannot bind " + folder_.string() + " onto itself: " + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      why_ = "cannot make " + folder_.string() + " read-only: " + std::strerror(errno);
    }
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  [[nodiscard]] bool made() const { return why_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace tarrow::testing
