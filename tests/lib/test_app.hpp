// A headless application with every shared state registered, as start-up
// registers them, and its directories in a temporary folder.
#pragma once

#include "support/poison.hpp"

#include <chrono>
#include <memory>

#include "bridge/bridge_payload.hpp"
#include "hotkey/hotkey_config.hpp"
#include "hotkey/hotkey_handler.hpp"
#include "lib/dispatcher.hpp"
#include "common/running_games.hpp"
#include "lib/setup.hpp"
#include "live_reader/reader_supervisor.hpp"
#include "live_reader/snapshot_client.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/test_context.hpp"
#include "support/temp_dir.hpp"

namespace tarrow::testing {

// Each state is its own shared_ptr field, made before start(), so a test can read, seed or poison
// it first. start() registers these fields together with a last-press instant, a site-URL state
// and a reader slot that are made there and kept only by the app.
struct TestApp {
  TempDir dir;
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<bridge::LatestBridgePayloadState> latest_bridge_payload =
      std::make_shared<bridge::LatestBridgePayloadState>();
  std::shared_ptr<bridge::PendingImportState> pending_import = std::make_shared<bridge::PendingImportState>();
  std::shared_ptr<bridge::LatestAuthCodeState> latest_auth_code = std::make_shared<bridge::LatestAuthCodeState>();
  std::shared_ptr<hotkey::HotkeyConfigState> hotkey_config =
      std::make_shared<hotkey::HotkeyConfigState>(hotkey::default_hotkey_config());
  std::shared_ptr<Sts2RunningState> sts2 = std::make_shared<Sts2RunningState>(false);
  std::shared_ptr<LolRunningState> lol = std::make_shared<LolRunningState>(false);
  std::shared_ptr<SubnauticaRunningState> subnautica = std::make_shared<SubnauticaRunningState>(false);
  // Where the snapshot commands look for the companion reader.
  live_reader::ReaderEndpoint reader;
  std::optional<shell::App> app;

  std::filesystem::path data_dir() const { return dir.path() / "data"; }
  std::filesystem::path resource_dir() const { return dir.path() / "res"; }

  // Builds and runs the app; `setup` (if given) is its setup hook.
  void start(shell::SetupHook setup = nullptr) {
    // The resource directory exists but stays empty unless a test copies files into it.
    std::filesystem::create_directories(resource_dir());
    shell::Builder builder(backend);
    builder.manage(latest_bridge_payload)
        .manage(pending_import)
        .manage(latest_auth_code)
        .manage(std::make_shared<hotkey::LastHotkeyPressState>(std::chrono::steady_clock::now() -
                                                               std::chrono::seconds(1)))
        .manage(hotkey_config)
        .manage(sts2)
        .manage(lol)
        .manage(subnautica)
        .manage(std::make_shared<bridge::LastSiteUrlState>())
        .manage(std::make_shared<live_reader::ReaderProcess>());
    builder.plugin(shell::Plugin::opener(true)).plugin(shell::Plugin::global_shortcut());
    builder.invoke_handler([this](shell::Invoke& call) { return dispatch_with_reader(call, reader); });
    builder.on_window_event(handle_window_event);
    if (setup) builder.setup(std::move(setup));
    builder.paths({.app_data_dir = data_dir(), .resource_dir = resource_dir()});
    // A failed build throws with the builder's message, so the test stops there.
    auto built = builder.build(shell::testing::minimal_context());
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(*built));
    app->run();
  }
  // Only valid after start(), which is what fills app.
  shell::AppHandle handle() const { return app->handle(); }
  std::string log() const { return read_file(data_dir() / "logs" / "tarrow.log"); }
};

// The log's lines without their "[seconds] " prefixes.
inline std::string without_times(const std::string& log) {
  std::string out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    // If the last line has no '\n', end becomes the final character, so that line is still taken
    // whole.
    if (end == std::string::npos) end = log.size() - 1;
    std::string line = log.substr(pos, end + 1 - pos);
    // A line starting with "[" loses everything up to and including its first "] ". For example,
    // "[0.25] Ready\n" becomes "Ready\n", and the text inside the brackets is never checked.
    if (line.starts_with("[") && line.find("] ") != std::string::npos) line = line.substr(line.find("] ") + 2);
    out += line;
    pos = end + 1;
  }
  return out;
}


}  // namespace tarrow::testing
