// Child processes: start with arguments, process id, exit check without
// waiting, kill, wait, release without stopping.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarrow::platform {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Destroying a child releases it: the process is left running.
  ~ChildProcess();

  // Starts `path` with `args`; standard output and error go to the null
  // device, standard input is inherited; working directory and environment
  // are this process's. The error is the system's text for the failure.
  static std::expected<ChildProcess, std::string> spawn(const std::filesystem::path& path,
                                                        const std::vector<std::string>& args);

  [[nodiscard]] long pid() const { return pid_; }
  // true when the child has ended (and is then reaped); an error when the
  // question cannot be answered.
  std::expected<bool, std::string> try_wait();
  std::expected<void, std::string> kill();
  std::expected<void, std::string> wait();
  // Lets the process run on and forgets it. On Linux a reaper makes sure that
  // a released child that ends later leaves no zombie.
  void release();

 private:
  long pid_ = -1;
  bool reaped_ = false;
};

// This process's own id.
long current_pid();

}  // namespace tarrow::platform
