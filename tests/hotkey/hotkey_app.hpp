// A headless application with every shared state registered by start-up's own
// wiring and the global-shortcut facility, its application data directory in
// a temporary folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/clock.hpp"
#include "lib/shared_states.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace tarrow::hotkey::testing {

using tarrow::testing::poison;

using tarrow::testing::TempDir;

struct HotkeyApp {
  TempDir dir;
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  // The instant the app started: the presses of the tests are given from it.
  MonotonicInstant start_instant = std::chrono::steady_clock::now();
  shell::Builder builder{backend};
  // No game runs.
  SharedStates states = manage_shared_states(builder, {.started = start_instant});
  std::optional<shell::App> app;

  [[nodiscard]] std::filesystem::path data_dir() const { return dir.path() / "data"; }
  [[nodiscard]] std::filesystem::path file() const { return data_dir() / "hotkey.json"; }

  // Builds and runs the app; `app_data_dir` replaces the data directory (a
  // failure text makes the shell unable to give one).
  void start(std::optional<shell::PathResolver::PathResult> app_data_dir = std::nullopt) {
    builder.plugin(shell::Plugin::global_shortcut());
    builder.paths(
        {.app_data_dir = app_data_dir ? *app_data_dir : shell::PathResolver::PathResult(data_dir())});
    auto built = builder.build(shell::testing::minimal_context());
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(*built));
    app->run();
  }
  [[nodiscard]] shell::AppHandle handle() const { return app->handle(); }
};

inline shell::ShortcutKeys keys(std::uint8_t modifiers, std::string_view key) {
  return {modifiers, *shell::key_from_name(key)};
}

}  // namespace tarrow::hotkey::testing
