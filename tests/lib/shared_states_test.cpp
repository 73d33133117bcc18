#include "lib/shared_states.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "shell/headless/headless_backend.hpp"
#include "support/test_context.hpp"

namespace tarrow {
namespace {

using namespace std::chrono_literals;

// The states the app hands out are the very objects start-up keeps (the game
// watcher writes the flags it was given, the setup step the bridge's states),
// each starting as start-up starts it.
TEST(SharedStates, TheAppHandsOutTheStatesThatWereMadeWithTheirStartingValues) {
  const MonotonicInstant started = std::chrono::steady_clock::now();
  for (const RunningGames games :
       {RunningGames{}, RunningGames{true, false, true}, RunningGames{false, true, false}}) {
    shell::Builder builder(std::make_shared<shell::HeadlessBackend>());
    const SharedStates states = manage_shared_states(builder, {.games = games, .started = started});
    auto built = builder.build(shell::testing::minimal_context());
    if (!built) throw std::runtime_error(built.error().message);
    const shell::AppHandle app = built->handle();

    EXPECT_EQ(&app.state<bridge::LatestBridgePayloadState>(), states.latest_bridge_payload.get());
    EXPECT_EQ(&app.state<bridge::PendingImportState>(), states.pending_import.get());
    EXPECT_EQ(&app.state<bridge::LatestAuthCodeState>(), states.latest_auth_code.get());
    EXPECT_EQ(&app.state<hotkey::LastHotkeyPressState>(), states.last_hotkey_press.get());
    EXPECT_EQ(&app.state<hotkey::HotkeyConfigState>(), states.hotkey_config.get());
    EXPECT_EQ(&app.state<Sts2RunningState>(), states.sts2.get());
    EXPECT_EQ(&app.state<LolRunningState>(), states.lol.get());
    EXPECT_EQ(&app.state<SubnauticaRunningState>(), states.subnautica.get());
    EXPECT_EQ(&app.state<bridge::LastSiteUrlState>(), states.last_site_url.get());
    EXPECT_EQ(&app.state<live_reader::ReaderProcess>(), states.reader_process.get());

    EXPECT_FALSE(states.latest_bridge_payload->lock()->has_value());
    EXPECT_FALSE(states.pending_import->lock()->has_value());
    EXPECT_FALSE(states.latest_auth_code->lock()->has_value());
    // One second before the start: the first press is never debounced.
    EXPECT_EQ(*states.last_hotkey_press->lock(), started - 1s);
    EXPECT_EQ(*states.hotkey_config->lock(), hotkey::default_hotkey_config());
    EXPECT_EQ((RunningGames{*states.sts2->lock(), *states.lol->lock(), *states.subnautica->lock()}), games);
    EXPECT_FALSE(states.last_site_url->lock()->has_value());
    EXPECT_FALSE(states.reader_process->lock()->has_value());
  }
}

}  // namespace
}  // namespace tarrow
