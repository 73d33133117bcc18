// The command dispatcher: the twelve commands a page can call, their
// arguments, and how each body's result answers the page.
#pragma once

#include <array>
#include <string_view>

#include "live_reader/snapshot_client.hpp"
#include "shell/shell.hpp"

namespace tarrow {

inline constexpr std::array<std::string_view, 12> kCommandNames = {
    "debug_log",           "open_in_browser",           "is_sts2_running_cmd",
    "is_lol_running_cmd",  "is_subnautica_running_cmd", "get_hotkey",
    "set_hotkey",          "get_current_deck",          "get_latest_payload",
    "read_sts2_live_deck", "get_latest_auth_code",      "import_to_moorhaven"};

// Answers the call and returns true for the twelve names; returns false for
// any other name, without answering (the shell then rejects the call with
// "Command {} not found").
bool app_invoke_handler(shell::Invoke& call);
// The same, with the companion reader at `reader` for the commands that fetch
// a snapshot (the one above uses the reader's fixed address).
bool dispatch_with_reader(shell::Invoke& call, const live_reader::ReaderEndpoint& reader);

}  // namespace tarrow
