// A headless application with every shared state registered by start-up's own
// wiring, the application's commands, and its directories in a temporary
// folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "lib/shared_states.hpp"
#include "live_reader/snapshot_client.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace tarrow::testing {

struct LibApp {
  TempDir dir;
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  shell::Builder builder{backend};
  // No game runs.
  SharedStates states = manage_shared_states(builder);
  // Where the snapshot commands look for the companion reader.
  live_reader::ReaderEndpoint reader;
  std::optional<shell::App> app;

  std::filesystem::path data_dir() const { return dir.path() / "data"; }
  std::filesystem::path resource_dir() const { return dir.path() / "res"; }

  // Builds and runs the app; `setup` (if given) is its setup hook.
  void start(shell::SetupHook setup = nullptr) {
    std::filesystem::create_directories(resource_dir());
    builder.plugin(shell::Plugin::opener(true)).plugin(shell::Plugin::global_shortcut());
    builder.invoke_handler([this](shell::Invoke& call) { return dispatch_with_reader(call, reader); });
    builder.on_window_event(handle_window_event);
    if (setup) builder.setup(std::move(setup));
    builder.paths({.app_data_dir = data_dir(), .resource_dir = resource_dir()});
    auto built = builder.build(shell::testing::minimal_context());
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(*built));
    app->run();
  }
  shell::AppHandle handle() const { return app->handle(); }
  std::string log() const { return read_file(data_dir() / "logs" / "tarrow.log"); }
};

// The log's lines without their "[seconds] " prefixes.
inline std::string without_times(const std::string& log) {
  std::string out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size() - 1;
    std::string line = log.substr(pos, end + 1 - pos);
    if (line.starts_with("[") && line.find("] ") != std::string::npos)
      line = line.substr(line.find("] ") + 2);
    out += line;
    pos = end + 1;
  }
  return out;
}

}  // namespace tarrow::testing
