/*
 * Routes a page's command call by name to its body, reads the arguments from the call and answers
 * through resolve or reject. Results of the expected-returning bodies go through answer and
 * answer_void, which pass failure text through unchanged, and an absent optional result becomes
 * JSON null. The reader endpoint reaches only the two commands that use the live reader, so tests
 * can point them elsewhere. True means the call was answered; false means it was left unanswered.
 */
#include "lib/dispatcher.hpp"

#include <expected>
#include <optional>
#include <string>

#include "bridge/bridge_payload.hpp"
#include "bridge/import_link.hpp"
#include "common/print.hpp"
#include "hotkey/hotkey_config.hpp"
#include "hotkey/shortcut.hpp"
#include "lib/game_watcher.hpp"
#include "live_reader/snapshot_client.hpp"

namespace tarrow {
namespace {

using shell::Json;

// Resolves with the result or rejects with the failure text, unchanged.
template <class T, class ToJson>
void answer(shell::Invoke& call, const std::expected<T, std::string>& result, ToJson to_json) {
  if (result) {
    call.resolve(to_json(*result));
  } else {
    call.reject(Json(result.error()));
  }
}

// Success resolves with JSON null, so a void body still gives the page a value.
void answer_void(shell::Invoke& call, const std::expected<void, std::string>& result) {
  if (result) {
    call.resolve(Json(nullptr));
  } else {
    call.reject(Json(result.error()));
  }
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json bridge_payload_json(const std::optional<bridge::BridgePayload>& payload) {
  return payload ? bridge::bridge_payload_value(*payload) : Json(nullptr);
}

}  // namespace

bool app_invoke_handler(shell::Invoke& call) {
  // Passes a default-constructed endpoint, the reader's usual address.
  return dispatch_with_reader(call, live_reader::ReaderEndpoint{});
}

bool dispatch_with_reader(shell::Invoke& call, const live_reader::ReaderEndpoint& reader) {
  const std::string& name = call.command;
  const shell::AppHandle& app = call.app;

  if (name == "debug_log") {
    auto message = shell::string_arg(call, "message");
    // A missing or non-string argument rejects with string_arg's text and the body does not run.
    if (!message) {
      call.reject(Json(message.error()));
    } else {
      out_line("[APP] {}", *message);
      call.resolve(Json(nullptr));
    }
  } else if (name == "open_in_browser") {
    auto url = shell::string_arg(call, "url");
    if (!url) {
      call.reject(Json(url.error()));
    } else {
      answer_void(call, app.opener().open_url(*url));
    }
  } else if (name == "is_sts2_running_cmd") {
    // Each running-flag command answers with the flag as the watcher thread last stored it.
    call.resolve(Json(read_flag(app.state<Sts2RunningState>())));
  } else if (name == "is_lol_running_cmd") {
    call.resolve(Json(read_flag(app.state<LolRunningState>())));
  } else if (name == "is_subnautica_running_cmd") {
    call.resolve(Json(read_flag(app.state<SubnauticaRunningState>())));
  } else if (name == "get_hotkey") {
    call.resolve(hotkey::hotkey_config_value(hotkey::get_hotkey(app.state<hotkey::HotkeyConfigState>())));
  } else if (name == "set_hotkey") {
    auto value = shell::required_arg(call, "config");
    if (!value) {
      call.reject(Json(value.error()));
      // Returns true because the call has been answered, by rejecting.
      return true;
    }
    auto config = hotkey::hotkey_config_from_value(**value);
    if (!config) {
      // A value that is neither an object nor an array, or whose fields do not fit, rejects with
      // invalid_args naming this command and the "config" argument around the reader's text.
      call.reject(Json(shell::invalid_args(name, "config", config.error())));
      return true;
    }
    answer_void(call, hotkey::set_hotkey(app, *config, app.state<hotkey::HotkeyConfigState>()));
  } else if (name == "get_current_deck" || name == "get_latest_payload") {
    call.resolve(
        bridge_payload_json(bridge::get_current_deck(app.state<bridge::LatestBridgePayloadState>())));
  } else if (name == "read_sts2_live_deck") {
    answer(call, live_reader::read_sts2_live_deck(app, reader),
           [](const live_reader::LiveDeckPayload& payload) {
             return live_reader::live_deck_payload_value(payload);
           });
  } else if (name == "get_latest_auth_code") {
    call.resolve(optional_text(bridge::get_latest_auth_code(app.state<bridge::LatestAuthCodeState>())));
  } else if (name == "import_to_moorhaven") {
    answer_void(call, bridge::import_to_moorhaven(app, app.state<bridge::PendingImportState>(), reader));
  } else {
    // Unknown names go back to the shell unanswered.
    return false;
  }
  return true;
}

}  // namespace tarrow
