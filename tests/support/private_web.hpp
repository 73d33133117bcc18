// The web as a test sees it: a throw-away certificate authority that only this
// test process and its children trust, host names that resolve to the
// loopback interface, and a stand-in for the website and for foreign sites
// serving https (443) and http (80) there.
//
// Trust and names are set in a mount namespace of the calling thread's own
// (it needs root, as the tests run here): the CA bundle and /etc/hosts are
// bound over the system's files, so processes started from this thread see
// them and nothing else on the machine does. The thread gets a network
// namespace of its own as well, with the loopback interface alone, so the
// fixed ports are its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tarrow::testing {

// Runs a program to its end; its exit code, or -1.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PrivateWeb {
 public:
  // Host names that resolve to 127.0.0.1 and that the certificate names.
  static inline const std::vector<std::string> kHosts = {"moorhaven.app", "www.moorhaven.app",
                                                         "foreign.example"};

  // The stand-in serves `table` from the start (see routes()).
  explicit PrivateWeb(const nlohmann::json& table = {}) {
    const auto dir = temp_.path();
    const std::string ca = (dir / "ca.pem").string(), ca_key = (dir / "ca.key").string();
    const std::string key = (dir / "site.key").string(), csr = (dir / "site.csr").string();
    std::string names;
    for (const auto& host : kHosts) names += (names.empty() ? "" : ",") + ("DNS:" + host);
    write_file(dir / "ext.cnf", "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n");
    const bool made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Tarrow test CA"}) == 0 &&
                      run_program({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                   csr, "-subj", "/CN=moorhaven.app"}) == 0 &&
                      run_program({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                                   "-CAcreateserial", "-out", (dir / "site.pem").string(), "-days", "2",
                                   "-extfile", (dir / "ext.cnf").string()}) == 0;
    if (!made) {
      error_ = "openssl could not make the test certificates";
      return;
    }
    std::string hosts = "127.0.0.1 localhost";
    for (const auto& host : kHosts) hosts += " " + host;
    write_file(dir / "hosts", hosts + "\n::1 localhost\n");
    // One namespace for the thread; a later web replaces the files of the one before.
    static bool unshared = false;
    if (!unshared) {
      if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = std::string("private mount and network namespaces need root: ") + std::strerror(errno);
        return;
      }
      // Host names resolve only when some address other than 127.0.0.1 is
      // configured (the resolver's address-configuration rule).
      if (run_program({"ip", "link", "set", "lo", "up"}) != 0 ||
          run_program({"ip", "addr", "add", "10.203.0.1/32", "dev", "lo"}) != 0) {
        error_ = "cannot set up the loopback interface of the private network";
        return;
      }
      unshared = true;
    }
    for (const auto& [file, target] :
         {std::pair{ca, std::string(kCaBundle)}, {(dir / "hosts").string(), "/etc/hosts"}}) {
      while (bound_.contains(target) && ::umount2(target.c_str(), MNT_DETACH) == 0) bound_.erase(target);
      if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = "cannot bind " + file + " over " + target + ": " + std::strerror(errno);
        return;
      }
      bound_.insert(target);
    }
    routes(table);
    start_server();
  }
  ~PrivateWeb() { stop(); }
  PrivateWeb(const PrivateWeb&) = delete;
  PrivateWeb& operator=(const PrivateWeb&) = delete;

  // Stops the stand-in: the website's names still resolve, and nothing
  // answers there any more.
  void stop() {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    server_ = -1;
  }

  // Empty when the web is in place; else why not.
  [[nodiscard]] const std::string& error() const { return error_; }

  // Replaces the stand-in's routes: path -> {status, headers, body}.
  void routes(const nlohmann::json& table) const { write_file(temp_.path() / "routes.json", table.dump()); }

  // Every request the stand-in has received, in order.
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> seen;
    std::ifstream in(temp_.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) seen.push_back(std::move(j));
    }
    return seen;
  }
  // The requests whose path starts with `prefix`.
  [[nodiscard]] std::vector<nlohmann::json> requests_to(const std::string& prefix) const {
    std::vector<nlohmann::json> seen;
    for (auto& r : requests()) {
      if (r.value("path", "").starts_with(prefix)) seen.push_back(r);
    }
    return seen;
  }

 private:
  void start_server() {
    const auto dir = temp_.path();
    const std::vector<std::string> args{
        "python3",  std::string(TARROW_SOURCE_DIR) + "/tests/support/website_standin.py",
        "--cert",   (dir / "site.pem").string(),
        "--key",    (dir / "site.key").string(),
        "--log",    (dir / "requests.jsonl").string(),
        "--routes", (dir / "routes.json").string(),
        "--ready",  (dir / "ready").string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&server_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      server_ = -1;
      error_ = "the website stand-in did not start";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir / "ready")) {
      int status = 0;
      if (::waitpid(server_, &status, WNOHANG) == server_) {
        server_ = -1;
        error_ = "the website stand-in ended at its start (ports 80 and 443 taken?)";
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "the website stand-in never listened";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  static constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
  static inline std::set<std::string> bound_;  // targets bound over in this thread's namespace
  TempDir temp_;
  std::string error_;
  pid_t server_ = -1;
};

}  // namespace tarrow::testing
