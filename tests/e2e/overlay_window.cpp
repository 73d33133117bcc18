// The application's real configuration, page and commands with the overlay
// window shown: nothing in the application shows it, so this program does, for
// a picture of the import view. It runs until it is killed.
#include <memory>

#include "bridge/bridge_payload.hpp"
#include "config/app_context.hpp"
#include "config/page_files.hpp"
#include "hotkey/hotkey_config.hpp"
#include "hotkey/hotkey_handler.hpp"
#include "lib/dispatcher.hpp"
#include "common/running_games.hpp"
#include "live_reader/reader_supervisor.hpp"
#include "shell/system_backend.hpp"

int main() {
  using namespace tarrow;
  auto context = config::app_context(shell::PageStore(config::page_files()));
  for (auto& window : context.config.windows) window.visible = window.label == "overlay";
  shell::Builder builder(shell::make_system_backend());
  builder.manage(std::make_shared<bridge::LatestBridgePayloadState>())
      .manage(std::make_shared<bridge::PendingImportState>())
      .manage(std::make_shared<bridge::LatestAuthCodeState>())
      .manage(std::make_shared<hotkey::LastHotkeyPressState>())
      .manage(std::make_shared<hotkey::HotkeyConfigState>(hotkey::default_hotkey_config()))
      .manage(std::make_shared<Sts2RunningState>(true))
      .manage(std::make_shared<LolRunningState>(false))
      .manage(std::make_shared<SubnauticaRunningState>(false))
      .manage(std::make_shared<bridge::LastSiteUrlState>())
      .manage(std::make_shared<live_reader::ReaderProcess>());
  builder.invoke_handler(app_invoke_handler);
  auto app = builder.build(std::move(context));
  if (!app) return 1;
  app->run();
  return 0;
}
