// A headless application with the states the hotkey code reaches, its
// application data directory in a temporary folder.
#pragma once

#include "support/poison.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge/bridge_payload.hpp"
#include "hotkey/hotkey_config.hpp"
#include "hotkey/hotkey_handler.hpp"
#include "common/running_games.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/test_context.hpp"
#include "support/temp_dir.hpp"

namespace tarrow::hotkey::testing {

using tarrow::testing::poison;

using tarrow::testing::TempDir;

struct HotkeyApp {
  TempDir dir;
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<HotkeyConfigState> config = std::make_shared<HotkeyConfigState>(default_hotkey_config());
  // As start-up creates it: one second before the start instant.
  MonotonicInstant start_instant = std::chrono::steady_clock::now();
  std::shared_ptr<LastHotkeyPressState> last_press =
      std::make_shared<LastHotkeyPressState>(start_instant - std::chrono::seconds(1));
  std::shared_ptr<Sts2RunningState> sts2 = std::make_shared<Sts2RunningState>(false);
  std::shared_ptr<LolRunningState> lol = std::make_shared<LolRunningState>(false);
  std::shared_ptr<SubnauticaRunningState> subnautica = std::make_shared<SubnauticaRunningState>(false);
  std::optional<shell::App> app;

  [[nodiscard]] std::filesystem::path data_dir() const { return dir.path() / "data"; }
  [[nodiscard]] std::filesystem::path file() const { return data_dir() / "hotkey.json"; }

  // Builds and runs the app; `app_data_dir` replaces the data directory (a
  // failure text makes the shell unable to give one).
  void start(std::optional<shell::PathResolver::PathResult> app_data_dir = std::nullopt) {
    shell::Builder builder(backend);
    builder.manage(config)
        .manage(last_press)
        .manage(sts2)
        .manage(lol)
        .manage(subnautica)
        .manage(std::make_shared<bridge::PendingImportState>())
        .manage(std::make_shared<bridge::LastSiteUrlState>());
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
