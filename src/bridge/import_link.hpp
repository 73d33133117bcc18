// The import: read the live deck, keep it as the pending import, open the
// website's import page with the deck in the link.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "bridge/bridge_payload.hpp"
#include "live_reader/snapshot_client.hpp"
#include "shell/shell.hpp"

namespace tarrow::bridge {

// The link for a snapshot taken `unix_seconds` after the epoch.
std::string import_link(const live_reader::LiveDeckPayload& snapshot, std::uint64_t unix_seconds);

std::expected<void, std::string> import_to_moorhaven(const shell::AppHandle& app,
                                                     PendingImportState& pending_import,
                                                     const live_reader::ReaderEndpoint& endpoint = {});

}  // namespace tarrow::bridge
