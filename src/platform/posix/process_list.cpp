#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace tarrow::platform {
namespace {

// Reads at most `size` bytes of a small /proc file; -1 when it cannot be read
// (the process may have ended in the meantime).
ssize_t read_small_file(int dir_fd, const char* name, char* buffer, std::size_t size) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  std::size_t total = 0;
  while (total < size) {
    const ssize_t n = ::read(fd, buffer + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(total);
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The fields of /proc/<pid>/stat that the lists need. It reads
// "pid (comm) state ppid ...": comm may itself hold ')' or blanks, so the name
// ends at the last ')'.
struct StatLine {
  std::string_view comm;
  char state = 0;
  std::string_view ppid;
  // A zombie that nobody has reaped yet is no running process.
  [[nodiscard]] bool running() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

std::optional<StatLine> parse_stat(std::string_view stat) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= stat.size()) {
    return std::nullopt;
  }
  StatLine line{stat.substr(open + 1, close - open - 1), stat[close + 2], {}};
  if (close + 4 < stat.size()) {
    const std::string_view rest = stat.substr(close + 4);
    line.ppid = rest.substr(0, rest.find(' '));
  }
  return line;
}

// The kernel keeps at most 15 bytes of a process name.
constexpr std::size_t kCommLimit = 15;

class SystemProcessList final : public ProcessList {
 public:
  void refresh() override {
    std::size_t count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc != nullptr) {
      const int proc_fd = ::dirfd(proc);
      while (const dirent* entry = ::readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        if (!read_name(proc_fd, entry->d_name)) continue;
        // Reuse the strings of the last refresh.
        if (count < names_.size()) {
          names_[count].assign(name_);
        } else {
          names_.emplace_back(name_);
        }
        ++count;
      }
      ::closedir(proc);
    }
    names_.resize(count);
  }

  const std::vector<std::string>& names() const override { return names_; }

 private:
  // Sets name_ for the process `pid`; false when it cannot be read or has
  // ended. One read of its stat gives both the name and the state.
  bool read_name(int proc_fd, const char* pid) {
    path_.assign(pid).append("/stat");
    const ssize_t n = read_small_file(proc_fd, path_.c_str(), buffer_, sizeof buffer_);
    if (n <= 0) return false;
    const auto line = parse_stat(std::string_view(buffer_, static_cast<std::size_t>(n)));
    if (!line || !line->running()) return false;
    name_.assign(line->comm);
    if (line->comm.size() == kCommLimit) take_argv0(proc_fd, pid);
    return true;
  }

  // The last component of argv[0], split at '/' and '\\', in place of a comm
  // that may have been cut; kept as it is when there is none.
  void take_argv0(int proc_fd, const char* pid) {
    path_.assign(pid).append("/cmdline");
    const ssize_t n = read_small_file(proc_fd, path_.c_str(), buffer_, sizeof buffer_);
    if (n <= 0) return;
    std::string_view argv0(buffer_, static_cast<std::size_t>(n));
    argv0 = argv0.substr(0, argv0.find('\0'));
    const auto slash = argv0.find_last_of("/\\");
    if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    if (!argv0.empty()) name_.assign(argv0);
  }

  std::vector<std::string> names_;
  std::string name_;
  std::string path_;
  char buffer_[4096];
};

}  // namespace

std::unique_ptr<ProcessList> make_system_process_list() { return std::make_unique<SystemProcessList>(); }

std::vector<int> running_children(std::string_view name_prefix) {
  std::vector<int> found;
  const std::string parent = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const int proc_fd = ::dirfd(proc);
  char buffer[4096];
  std::string path;
  while (const dirent* entry = ::readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    path.assign(entry->d_name).append("/stat");
    const ssize_t n = read_small_file(proc_fd, path.c_str(), buffer, sizeof buffer);
    if (n <= 0) continue;
    const auto line = parse_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (line && line->running() && line->ppid == parent && line->comm.starts_with(name_prefix)) {
      found.push_back(std::stoi(entry->d_name));
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace tarrow::platform
