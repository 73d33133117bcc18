// Asks the companion reader for one snapshot over a fresh HTTP/1.1 connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "live_reader/snapshot.hpp"
#include "shell/shell.hpp"

namespace tarrow::live_reader {

struct ReaderEndpoint {
  std::string host = std::string(kLoopbackHost);
  std::uint16_t port = kReaderPort;
  // Bounds each single read.
  std::chrono::milliseconds read_timeout{3000};
  // Bounds the whole reply, so that a runaway reader cannot exhaust memory.
  std::size_t max_reply_bytes = 16 * 1024 * 1024;
};

// The live deck with `ok` true, or a failure text. Connect, send, read and
// empty-reply failures are also written to the application log as
// "Reader fetch failed: {}".
std::expected<LiveDeckPayload, std::string> read_sts2_live_deck(const shell::AppHandle& app,
                                                                const ReaderEndpoint& endpoint = {});
// The live deck or the failure text for the reply bytes the reader sent before
// it closed (status line, headers, body); an empty reply is also logged.
std::expected<LiveDeckPayload, std::string> live_deck_from_reply(const shell::AppHandle& app,
                                                                 std::string_view reply);

}  // namespace tarrow::live_reader
