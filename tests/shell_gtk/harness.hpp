// Runs one real GTK application per scenario in a process of its own (its
// event loop never returns) and reads back what it recorded. The child writes
// one JSON line per record into a file of the scenario's directory; the parent
// polls it, looks at the real X windows from a client of its own, and ends the
// child.
#pragma once

#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace tarrow::shell::gtk_test {

// Results are compared as values: objects compare equal whatever their key order.
using Json = nlohmann::json;

using namespace std::chrono_literals;

// --- Child side

// Appends {"key": ..., "value": ...} lines; one write per line, so lines
// from the loop and from other threads never mix.
class Recorder {
 public:
  explicit Recorder(std::filesystem::path file) : file_(std::move(file)) {}
  void record(const std::string& key, const Json& value = nullptr) const {
    const std::string line = Json{{"key", key}, {"value", value}}.dump() + "\n";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::filesystem::path file_;
};

inline std::vector<unsigned char> compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<unsigned char> out(size == 0 ? text.size() + 1024 : size);
  size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Page files made from plain texts. Its store points into the keys and
// compressed bodies that it owns, so it is neither copied nor moved.
class PageFiles {
 public:
  explicit PageFiles(const std::map<std::string, std::string>& files) {
    keys_.reserve(files.size());
    bodies_.reserve(files.size());
    for (const auto& [key, text] : files) {
      keys_.push_back(key);
      bodies_.push_back(compress(text));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) table_.push_back(PageFile{keys_[i], bodies_[i]});
  }
  PageFiles(const PageFiles&) = delete;
  PageFiles& operator=(const PageFiles&) = delete;

  [[nodiscard]] PageStore store() const { return PageStore(table_); }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<unsigned char>> bodies_;
  std::vector<PageFile> table_;
};

// The entry document of the fixtures: the page's own background, a red mark
// in the top left corner, and the scenario's script.
inline const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title>
<style>html, body { margin: 0; height: 100%; background: #0d1322; }
#mark { position: absolute; left: 0; top: 0; width: 40px; height: 40px; background: #ff0000; }</style>
</head><body><div id="mark"></div><script src="/scenario.js"></script></body></html>)";

// The fixtures' context with the entry document and the scenario's script.
// The context's store points into its page files, which stay for the
// process's life: a scenario's process ends with its application.
inline Context fixture_context(const std::string& scenario_js) {
  static std::vector<std::unique_ptr<const PageFiles>> kept;
  kept.push_back(std::make_unique<const PageFiles>(
      std::map<std::string, std::string>{{"/index.html", kIndexHtml}, {"/scenario.js", scenario_js}}));
  Context context = testing::minimal_context();
  context.pages = kept.back()->store();
  return context;
}

// --- Scenarios

// A scenario is a named function that builds and runs one application. It
// runs in a new process: the test binary started again with the scenario's
// name. Never a fork of the test process: the web engine's allocator starts a
// thread from a static initializer and has no fork handler, so a fork can
// hand the child one of its locks held for ever.
using ScenarioBody = void (*)(const std::filesystem::path& dir, const Recorder& rec);

inline std::map<std::string, ScenarioBody>& scenario_bodies() {
  static std::map<std::string, ScenarioBody> bodies;
  return bodies;
}

struct ScenarioRegistration {
  ScenarioRegistration(const char* name, ScenarioBody body) { scenario_bodies().emplace(name, body); }
};

#define TARROW_SCENARIO(name)                                                                  \
  void name(const std::filesystem::path& dir, const ::tarrow::shell::gtk_test::Recorder& rec); \
  const ::tarrow::shell::gtk_test::ScenarioRegistration name##_registration(#name, &name);     \
  void name([[maybe_unused]] const std::filesystem::path& dir,                                 \
            [[maybe_unused]] const ::tarrow::shell::gtk_test::Recorder& rec)

inline constexpr std::string_view kScenarioFlag = "--tarrow-scenario=";
inline constexpr std::string_view kScenarioDirFlag = "--tarrow-scenario-dir=";

// The test binary's entry: runs the scenario named on the command line, if
// any, and tells whether it did (it never returns when the scenario runs an
// application).
inline std::optional<int> run_scenario_if_asked(int argc, char** argv) {
  std::string name, dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kScenarioFlag)) name = arg.substr(kScenarioFlag.size());
    if (arg.starts_with(kScenarioDirFlag)) dir = arg.substr(kScenarioDirFlag.size());
  }
  if (name.empty()) return std::nullopt;
  const auto it = scenario_bodies().find(name);
  if (it == scenario_bodies().end() || dir.empty()) {
    std::fprintf(stderr, "no scenario %s\n", name.c_str());
    return 97;
  }
  it->second(dir, Recorder(std::filesystem::path(dir) / "results.jsonl"));
  return 99;  // a scenario's event loop returned: never expected
}

// --- Parent side

// Waits until `condition` holds, checking it every 25 ms; whether it held
// before the time ran out.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

class Scenario {
 public:
  // Starts the scenario `name` with its own directory (and data directory
  // under it) in a process group of its own, so that its web processes go
  // with it.
  explicit Scenario(const std::string& name, const std::filesystem::path& dir = {})
      : dir_(dir.empty() ? temp_.path() : dir) {
    std::filesystem::create_directories(dir_);
    results_ = dir_ / "results.jsonl";
    std::filesystem::remove(results_);

    std::vector<std::string> args{std::filesystem::read_symlink("/proc/self/exe").string(),
                                  std::string(kScenarioFlag) + name,
                                  std::string(kScenarioDirFlag) + dir_.string()};
    std::vector<std::string> env{"XDG_DATA_HOME=" + (dir_ / "data").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (failed == 0) {
      pid_ = pid;
      group_ = pid;
    } else {
      ADD_FAILURE() << "could not start scenario " << name << ": " << std::strerror(failed);
    }
  }
  ~Scenario() { stop(); }
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The child's own child processes named `name` (as /proc shows it, at most
  // 15 characters).
  std::vector<int> children_named(const std::string& name) const {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string id = entry.path().filename().string();
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      int parent = 0;
      rest >> state >> parent;
      if (parent == pid_ && text.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(text));
    }
    return found;
  }

  // The value first recorded under `key`, waiting for it; nothing when the
  // child ended or the time ran out first.
  std::optional<Json> wait_for(const std::string& key, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto value = find(key)) return value;
      if (exited() || std::chrono::steady_clock::now() > deadline) return find(key);
      std::this_thread::sleep_for(25ms);
    }
  }
  std::optional<Json> find(const std::string& key) const {
    for (const auto& [k, v] : records()) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string, Json>> records() const {
    std::vector<std::pair<std::string, Json>> out;
    std::ifstream in(results_);
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_object()) out.emplace_back(j.value("key", ""), j.value("value", Json()));
    }
    return out;
  }

  // Whether the child has ended (its wait status is then in status()).
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  // Waits for the child to end by itself; its exit code, or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(25ms);
    }
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }
  // Sends `signal` to the child alone.
  void signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Ends the child and every process it started, and waits until they are
  // gone, so that none writes into the directory after it is removed.
  void stop() {
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    if (group_ <= 0) return;
    ::kill(-group_, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::kill(-group_, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(25ms);
    group_ = -1;
  }

 private:
  tarrow::testing::TempDir temp_;
  std::filesystem::path dir_;
  std::filesystem::path results_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
  int status_ = 0;
};

}  // namespace tarrow::shell::gtk_test
