#include "lib/startup.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "bridge/bridge_payload.hpp"
#include "common/fatal.hpp"
#include "config/app_context.hpp"
#include "config/page_files.hpp"
#include "hotkey/hotkey_config.hpp"
#include "hotkey/hotkey_handler.hpp"
#include "lib/crash_log.hpp"
#include "lib/dispatcher.hpp"
#include "lib/game_watcher.hpp"
#include "lib/setup.hpp"
#include "live_reader/reader_supervisor.hpp"
#include "platform/paths.hpp"
#include "platform/process_list.hpp"
#include "platform/signals.hpp"
#include "platform/standard_streams.hpp"
#include "platform/thread.hpp"
#include "shell/system_backend.hpp"

namespace tarrow {
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "tarrow-context";

}  // namespace

int program_main() {
  // Before anything opens a descriptor: a stream that a launcher closed would
  // otherwise be taken by the display connection.
  platform::fill_closed_standard_streams();
  return run_main_body([] {
    run();
    return 0;
  });
}

void run() {
  // A desktop session may end the application while it starts: it then ends
  // as soon as its event loop runs, like one ended later.
  platform::hold_end_signals();
  // A closed standard output or peer gives write errors, which are ignored,
  // rather than ending the process.
  platform::ignore_broken_pipe();
  // States 1 to 5.
  auto latest_bridge_payload = std::make_shared<bridge::LatestBridgePayloadState>();
  auto pending_import = std::make_shared<bridge::PendingImportState>();
  auto latest_auth_code = std::make_shared<bridge::LatestAuthCodeState>();
  // One second before now, so the first hotkey press is never debounced.
  auto last_hotkey_press =
      std::make_shared<hotkey::LastHotkeyPressState>(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto hotkey_config = std::make_shared<hotkey::HotkeyConfigState>(hotkey::default_hotkey_config());

  // One scan on a process list made for it alone.
  RunningGames games;
  {
    auto processes = platform::make_system_process_list();
    games = scan_running_games(*processes);
  }
  auto sts2 = std::make_shared<Sts2RunningState>(games.sts2);
  auto lol = std::make_shared<LolRunningState>(games.lol);
  auto subnautica = std::make_shared<SubnauticaRunningState>(games.subnautica);
  auto last_site_url = std::make_shared<bridge::LastSiteUrlState>();

  if (auto watcher = platform::spawn_detached([sts2, lol, subnautica] { game_watcher_loop(sts2, lol, subnautica); });
      !watcher) {
    throw FatalError("failed to spawn thread: " + watcher.error());
  }

  shell::Builder builder(shell::make_system_backend());
  builder.manage(latest_bridge_payload)
      .manage(pending_import)
      .manage(latest_auth_code)
      .manage(last_hotkey_press)
      .manage(hotkey_config)
      .manage(sts2)
      .manage(lol)
      .manage(subnautica)
      .manage(last_site_url)
      .manage(std::make_shared<live_reader::ReaderProcess>());
  builder.plugin(shell::Plugin::opener(true)).plugin(shell::Plugin::global_shortcut());
  builder.invoke_handler(app_invoke_handler);
  builder.on_window_event(handle_window_event);
  builder.setup([states = SetupStates{latest_bridge_payload, pending_import, latest_auth_code, hotkey_config}](
                    const shell::AppHandle& app) { return app_setup(app, states); });

  // The configuration is built on a thread of its own with a large stack.
  std::optional<shell::Context> context;
  auto joined = platform::run_on_thread_and_join(kContextStackSize, kContextThreadName, [&context] {
    context = config::app_context_thread(shell::PageStore(config::page_files()));
  });
  if (!joined) throw FatalError("unable to create thread with 8MiB stack: " + joined.error());
  if (!*joined || !context) throw FatalError("the generated application context failed during its creation");

  auto app = builder.build(std::move(*context));
  if (!app) {
    const auto exe = platform::executable_path();
    write_crash_report(app.error(), exe ? std::optional(*exe) : std::nullopt);
    return;
  }
  app->run();
}

}  // namespace tarrow
