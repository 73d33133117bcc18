#include "lib/startup.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "common/fatal.hpp"
#include "config/app_context.hpp"
#include "config/page_files.hpp"
#include "lib/crash_log.hpp"
#include "lib/dispatcher.hpp"
#include "lib/game_watcher.hpp"
#include "lib/setup.hpp"
#include "lib/shared_states.hpp"
#include "platform/paths.hpp"
#include "platform/process_list.hpp"
#include "platform/signals.hpp"
#include "platform/standard_streams.hpp"
#include "platform/thread.hpp"

namespace tarrow {
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "tarrow-context";

}  // namespace

int program_main(BackendFactory make_backend) {
  // Before anything opens a descriptor: a stream that a launcher closed would
  // otherwise be taken by the display connection.
  platform::fill_closed_standard_streams();
  return run_main_body([make_backend] {
    run(make_backend);
    return 0;
  });
}

void run(BackendFactory make_backend) {
  // A desktop session may end the application while it starts: it then ends
  // as soon as its event loop runs, like one ended later.
  platform::hold_end_signals();
  // A closed standard output or peer gives write errors, which are ignored,
  // rather than ending the process.
  platform::ignore_broken_pipe();
  // Taken before the scan, as the instant the application started.
  const MonotonicInstant started = std::chrono::steady_clock::now();

  // One scan on a process list made for it alone.
  RunningGames games;
  {
    auto processes = platform::make_system_process_list();
    games = scan_running_games(*processes);
  }

  shell::Builder builder(make_backend());
  const SharedStates states = manage_shared_states(builder, {.games = games, .started = started});

  if (auto watcher =
          platform::spawn_detached([sts2 = states.sts2, lol = states.lol, subnautica = states.subnautica] {
            game_watcher_loop(sts2, lol, subnautica);
          });
      !watcher) {
    throw FatalError("failed to spawn thread: " + watcher.error());
  }

  builder.plugin(shell::Plugin::opener(true)).plugin(shell::Plugin::global_shortcut());
  builder.invoke_handler(app_invoke_handler);
  builder.on_window_event(handle_window_event);
  builder.setup([setup_states = SetupStates{states.latest_bridge_payload, states.pending_import,
                                            states.latest_auth_code, states.hotkey_config}](
                    const shell::AppHandle& app) { return app_setup(app, setup_states); });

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
