#include "live_reader/snapshot_client.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "app_log/app_log.hpp"
#include "common/utf8.hpp"
#include "platform/tcp.hpp"

namespace tarrow::live_reader {
namespace {

using Fetch = std::expected<std::string, std::string>;

// "16 MiB" for whole mebibytes, else the byte count.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// Connect, send and read one reply. Gives the raw bytes up to the reader's
// close, or the failure text (which the caller logs).
Fetch fetch_reply(const ReaderEndpoint& endpoint) {
  auto stream = platform::TcpStream::connect(endpoint.host, endpoint.port);
  if (!stream) return std::unexpected(fmt::format("Reader server not reachable: {}", stream.error()));

  // Bounds each read, not the whole reply; without it a read simply blocks
  // longer, which is no reason to give up the fetch.
  (void)stream->set_read_timeout(endpoint.read_timeout);

  const std::string request = fmt::format(
      "GET /snapshot HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", endpoint.host, endpoint.port);
  if (auto sent = stream->write_all(request); !sent) {
    return std::unexpected(fmt::format("Failed to send request: {}", sent.error()));
  }

  std::string reply;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto n = stream->read(chunk.data(), chunk.size());
    if (!n) return std::unexpected(fmt::format("Failed to read response: {}", n.error()));
    if (*n == 0) break;
    // A reader that never stops sending must not exhaust memory.
    if (*n > endpoint.max_reply_bytes - reply.size()) {
      return std::unexpected(
          fmt::format("Failed to read response: reply larger than {}", size_text(endpoint.max_reply_bytes)));
    }
    reply.append(chunk.data(), *n);
  }
  // The connection is closed before the reply is looked at.
  stream->close();
  return reply;
}

std::expected<LiveDeckPayload, std::string> transport_failure(const shell::AppHandle& app,
                                                              std::string message) {
  write_app_log(app, fmt::format("Reader fetch failed: {}", message));
  return std::unexpected(std::move(message));
}

}  // namespace

std::expected<LiveDeckPayload, std::string> read_sts2_live_deck(const shell::AppHandle& app,
                                                                const ReaderEndpoint& endpoint) {
  auto reply = fetch_reply(endpoint);
  if (!reply) return transport_failure(app, std::move(reply.error()));
  return live_deck_from_reply(app, *reply);
}

std::expected<LiveDeckPayload, std::string> live_deck_from_reply(const shell::AppHandle& app,
                                                                 std::string_view reply) {
  // The status line and the headers are not read: the body is whatever
  // follows the first empty line.
  const std::string text = utf8_lossy(reply);
  const auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos || blank + 4 == text.size()) {
    return transport_failure(app, "Empty response from reader server");
  }
  const std::string_view body = std::string_view(text).substr(blank + 4);

  if (auto payload = deserialize_live_deck_payload(body); payload && payload->ok) return std::move(*payload);

  // Either not a full snapshot or one with `ok` false: the error reply tells
  // why. Its `ok` is not consulted, and the readers' own texts are dropped.
  auto error = deserialize_live_deck_error_payload(body);
  if (!error) return std::unexpected(fmt::format("Unexpected reader response: {}", body));
  if (error->error) return std::unexpected(std::move(*error->error));
  return std::unexpected(std::string("Reader returned ok=false"));
}

}  // namespace tarrow::live_reader
