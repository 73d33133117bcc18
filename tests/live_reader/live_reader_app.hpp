// A headless application with the reader's state and its directories in a
// temporary folder, and helpers for reading the application log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "live_reader/reader_supervisor.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace tarrow::live_reader::testing {

using tarrow::testing::TempDir;

struct LiveReaderApp {
  TempDir dir;
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<ReaderProcess> reader = std::make_shared<ReaderProcess>();
  std::optional<shell::App> app;

  std::filesystem::path data_dir() const { return dir.path() / "data"; }
  std::filesystem::path resource_dir() const { return dir.path() / "res"; }

  // `resources` replaces the resource directory (an error makes it fail).
  void start(std::optional<shell::PathResolver::PathResult> resources = std::nullopt) {
    std::filesystem::create_directories(resource_dir());
    shell::Builder builder(backend);
    builder.manage(reader);
    builder.paths({.app_data_dir = data_dir(), .resource_dir = resources.value_or(resource_dir())});
    auto built = builder.build(shell::testing::minimal_context());
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(*built));
    app->run();
  }
  shell::AppHandle handle() const { return app->handle(); }

  // The log's messages, one per line, without their "[seconds] " stamps.
  // A line without a well-formed stamp is kept whole, so that a test sees it.
  std::vector<std::string> log_messages() const {
    const std::string log = tarrow::testing::read_file(data_dir() / "logs" / "tarrow.log");
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < log.size()) {
      std::size_t end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(pos, end - pos);
      const auto close = line.find("] ");
      if (line.starts_with('[') && close != std::string::npos && close > 1 &&
          line.find_first_not_of("0123456789", 1) == close) {
        line = line.substr(close + 2);
      }
      out.push_back(std::move(line));
      pos = end + 1;
    }
    return out;
  }
};

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tarrow::live_reader::testing
