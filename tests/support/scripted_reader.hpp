// A stand-in for the companion reader on an ephemeral loopback port, for
// tests that must never depend on what listens on the reader's fixed port.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "live_reader/snapshot_client.hpp"
#include "platform/tcp.hpp"

namespace tarrow::testing {

using namespace std::chrono_literals;

// How long either side waits for the other: only a hung test reaches it, so
// a slow machine never turns a reply into a time-out.
inline constexpr std::chrono::milliseconds kPatience = 60s;

std::string http_reply(std::string_view body, std::string_view status = "200 OK") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{}", status,
                     body);
}

// A reader on an ephemeral loopback port that takes one connection, records
// the request, sends a fixed reply and then closes, or keeps the connection
// open until the client gives up.
class ScriptedReader {
 public:
  explicit ScriptedReader(std::string reply, bool close_after = true)
      : listener_(*platform::TcpListener::bind("127.0.0.1", 0)) {
    thread_ = std::thread([this, reply = std::move(reply), close_after] {
      auto stream = listener_.accept();
      if (!stream) return;
      (void)stream->set_read_timeout(kPatience);
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = stream->read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
        request.append(buffer, *n);
      }
      // Anything sent after the empty line arrives with it or just after.
      (void)stream->set_read_timeout(50ms);
      if (auto n = stream->read(buffer, sizeof buffer); n && *n > 0) request.append(buffer, *n);
      request_ = request;
      (void)stream->write_all(reply);
      if (close_after) return;
      // Hold the connection until the client closes it.
      (void)stream->set_read_timeout(kPatience);
      while (true) {
        auto n = stream->read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
      }
    });
  }
  ~ScriptedReader() {
    if (thread_.joinable()) thread_.join();
  }
  ScriptedReader(const ScriptedReader&) = delete;
  ScriptedReader& operator=(const ScriptedReader&) = delete;

  [[nodiscard]] live_reader::ReaderEndpoint endpoint() const {
    live_reader::ReaderEndpoint e;
    e.port = listener_.port();
    e.read_timeout = kPatience;
    return e;
  }
  // The request as received; valid once the reply was sent.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  platform::TcpListener listener_;
  std::string request_;
  std::thread thread_;
};

// A port on which nothing listens: bound once, then released.
std::uint16_t closed_port() {
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  return listener->port();
}

}  // namespace tarrow::testing
