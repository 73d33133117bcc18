#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/posix/os_error.hpp"

extern char** environ;

namespace tarrow::platform {
namespace {

// waitpid, retried when a signal interrupts it.
pid_t wait_for(pid_t pid, int options) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The child starts with SIGPIPE at its default: an ignored signal would
// otherwise stay ignored across the exec.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ok_ = posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) {
  other.pid_ = -1;
  other.reaped_ = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
    other.reaped_ = false;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& path,
                                                             const std::vector<std::string>& args) {
  SpawnActions actions;
  if (!actions.ok()) return std::unexpected(posix::last_os_error());
  SpawnAttributes attributes;
  if (!attributes.ok()) return std::unexpected(posix::last_os_error());
  // Output and error to the null device; input stays this process's.
  if (int rc = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      rc != 0) {
    return std::unexpected(posix::os_error(rc));
  }
  if (int rc = posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO); rc != 0) {
    return std::unexpected(posix::os_error(rc));
  }
  // Only the three standard streams reach the child: a socket or file of ours
  // that it kept open would outlive us in it (a listening port, for one).
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); rc != 0) {
    return std::unexpected(posix::os_error(rc));
  }
  const std::string program = path.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission) as the result.
  if (int rc = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
      rc != 0) {
    return std::unexpected(posix::os_error(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

std::expected<bool, std::string> ChildProcess::try_wait() {
  if (reaped_) return true;
  if (pid_ <= 0) return std::unexpected(posix::os_error(ECHILD));
  const pid_t r = wait_for(static_cast<pid_t>(pid_), WNOHANG);
  if (r < 0) return std::unexpected(posix::last_os_error());
  if (r == 0) return false;
  reaped_ = true;
  return true;
}

std::expected<void, std::string> ChildProcess::kill() {
  if (reaped_) return {};  // already ended and reaped: nothing to stop
  if (pid_ <= 0) return std::unexpected(posix::os_error(ESRCH));
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) return std::unexpected(posix::last_os_error());
  return {};
}

std::expected<void, std::string> ChildProcess::wait() {
  if (reaped_) return {};
  if (pid_ <= 0) return std::unexpected(posix::os_error(ECHILD));
  if (wait_for(static_cast<pid_t>(pid_), 0) < 0) return std::unexpected(posix::last_os_error());
  reaped_ = true;
  return {};
}

void ChildProcess::release() {
  if (pid_ > 0 && !reaped_) {
    // The process runs on; a waiting thread collects its exit status when it
    // ends, so that it does not stay behind as a zombie.
    const auto pid = static_cast<pid_t>(pid_);
    try {
      std::thread([pid] { wait_for(pid, 0); }).detach();
    } catch (...) {
      // No thread: the process still runs on, and becomes a zombie at its end.
    }
  }
  pid_ = -1;
  reaped_ = false;
}

long current_pid() { return static_cast<long>(::getpid()); }

}  // namespace tarrow::platform
