// A headless application with the four bridge states, a loopback bridge on an
// ephemeral port, a stand-in companion reader, and the exact reply texts.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_payload.hpp"
#include "bridge/bridge_server.hpp"
#include "build_config.hpp"
#include "live_reader/snapshot_client.hpp"
#include "platform/tcp.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace tarrow::bridge::test {

using tarrow::testing::poison;

// The build's website origin as a std::string, so the reply texts below can be joined to it with
// +.
inline const std::string kOrigin(kWebsiteOrigin);

// The website's host as a URL parser writes it, worked out here on its own.
inline std::string expected_host() {
  std::string h = kOrigin.substr(kOrigin.find("://") + 3);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

inline std::string upper(std::string s) {
  // Same cast as above, for toupper.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Members are built in declaration order, so the temporary directory, backend and states exist
// before the constructor builds app. They are destroyed in reverse, so app goes first. Tests keep
// the shared state pointers to set or read the states directly.
struct BridgeApp {
  testing::TempDir dir;
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<LatestBridgePayloadState> latest = std::make_shared<LatestBridgePayloadState>();
  std::shared_ptr<PendingImportState> pending = std::make_shared<PendingImportState>();
  std::shared_ptr<LatestAuthCodeState> auth_code = std::make_shared<LatestAuthCodeState>();
  std::shared_ptr<LastSiteUrlState> last_site_url = std::make_shared<LastSiteUrlState>();
  std::optional<shell::App> app;

  BridgeApp() {
    shell::Builder builder(backend);
    // The four states are registered with the app, while the struct keeps its own pointers to the
    // same objects.
    builder.manage(latest).manage(pending).manage(auth_code).manage(last_site_url);
    builder.plugin(shell::Plugin::opener(false));
    // The data directory is "data" inside the temporary directory.
    builder.paths({.app_data_dir = shell::PathResolver::PathResult(dir.path() / "data")});
    auto built = builder.build(shell::testing::minimal_context());
    // A constructor cannot return the build error, so it throws and the test using it fails.
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(*built));
    app->run();
  }

  [[nodiscard]] shell::AppHandle handle() const { return app->handle(); }
  // last_site_url is not part of the context; tests read it through last_url.
  [[nodiscard]] BridgeContext context() const { return BridgeContext{handle(), latest, pending, auth_code}; }
  std::string request(std::string_view bytes) {
    auto ctx = context();
    // handle_bridge_request is given a local context, which is why the method is not const.
    return handle_bridge_request(ctx, bytes);
  }
  // Copies the stored optional out while the lock is held.
  std::optional<std::string> last_url() { return *last_site_url->lock(); }
};

// Serves the bridge on 127.0.0.1 and a free port, on a thread that runs until
// the process ends (the loop never returns); it owns its listener and context.
inline std::uint16_t serve_on_free_port(BridgeContext context, BridgeOptions options = {}) {
  // Port 0 lets the system pick a free port, which port() then reads back.
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error());
  const std::uint16_t port = listener->port();
  // The listener and context are moved into the detached thread, so it owns them after this
  // function returns.
  std::thread([context = std::move(context), listener = std::move(*listener), options]() mutable {
    serve_bridge(context, listener, options);
  }).detach();
  return port;
}

inline platform::TcpStream connect_to(std::uint16_t port) {
  auto stream = platform::TcpStream::connect("127.0.0.1", port);
  if (!stream) throw std::runtime_error(stream.error());
  // The 60-second read timeout makes a server that never replies end read_to_end with an error
  // instead of hanging the test.
  if (auto r = stream->set_read_timeout(std::chrono::seconds(60)); !r) throw std::runtime_error(r.error());
  return std::move(*stream);
}

// Everything the peer sends until it closes (or resets) the connection.
inline std::string read_to_end(platform::TcpStream& stream) {
  std::string all;
  char buffer[4096];
  for (;;) {
    auto n = stream.read(buffer, sizeof buffer);
    // A read error, such as a timeout or reset, ends the loop just like an orderly close (0
    // bytes); what arrived so far is returned.
    if (!n || *n == 0) break;
    all.append(buffer, *n);
  }
  return all;
}

inline std::string exchange(std::uint16_t port, std::string_view request) {
  auto stream = connect_to(port);
  if (auto r = stream.write_all(request); !r) throw std::runtime_error(r.error());
  // The reply is read until the server closes the connection; every reply text below says
  // "Connection: close".
  return read_to_end(stream);
}

// A stand-in companion reader: answers GET /snapshot with each body in turn,
// one connection each, then stops.
class StandInReader {
 public:
  // Each body answers one accepted connection, in order; the request is read only up to the end of
  // its headers, and any body it carries is ignored.
  explicit StandInReader(std::vector<std::string> bodies) {
    auto listener = platform::TcpListener::bind("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    port_ = listener->port();
    thread_ = std::thread([listener = std::move(*listener), bodies = std::move(bodies)]() mutable {
      for (const auto& body : bodies) {
        auto stream = listener.accept();
        // A failed accept ends the thread before the remaining bodies are served.
        if (!stream) return;
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          auto n = stream->read(buffer, sizeof buffer);
          if (!n || *n == 0) break;
          request.append(buffer, *n);
        }
        (void)stream->write_all("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body);
      }
    });
  }
  // Joining waits until every body has been served, so a test must make as many connections as it
  // gave bodies, or destruction blocks.
  ~StandInReader() { thread_.join(); }
  StandInReader(const StandInReader&) = delete;
  StandInReader& operator=(const StandInReader&) = delete;

  [[nodiscard]] live_reader::ReaderEndpoint endpoint() const {
    live_reader::ReaderEndpoint e;
    e.host = "127.0.0.1";
    e.port = port_;
    return e;
  }

 private:
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The replies, written out in full.
inline std::string cors() {
  // Every reply text below except kAck carries these four lines, with kOrigin as the allowed
  // origin exactly.
  return "Access-Control-Allow-Origin: " + kOrigin +
         "\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Private-Network: true\r\n";
}
inline std::string preflight() {
  // The preflight answer has no body and lets the browser cache it for 600 seconds.
  return "HTTP/1.1 204 No Content\r\nConnection: close\r\n" + cors() +
         "Access-Control-Max-Age: 600\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n";
}
inline std::string refusal() {
  // A refusal is an empty 400 that still carries the CORS lines.
  return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + cors() +
         "Vary: Origin\r\nContent-Length: 0\r\n\r\n";
}
inline std::string json_reply(const std::string& body) {
  // Content-Length is the body's size in bytes.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n" + cors() +
         "Vary: Origin\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
inline std::string text_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" + cors() +
         "Vary: Origin\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// Carries no CORS lines; the length 12 is the 11 bytes of {"ok":true} plus the newline.
inline const std::string kAck =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 12\r\n\r\n"
    "{\"ok\":true}\n";

// Compact JSON in the same field order the writer uses, so bridge_payload_value(ironclad()).dump()
// must equal it byte for byte.
inline const std::string kPayloadBody =
    R"({"character":"Ironclad","act":2,"selectedCards":["Bash","Strike"],"selectedRelics":["Anchor"],)"
    R"("rewardChoices":["Clothesline"],"rewardScreenActive":true})";

inline std::string post(const std::string& body, const std::string& path = "/") {
  // The Host header is a fixed text whatever port is used; Content-Length comes from the body's
  // size, and the path defaults to "/".
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1:48721\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tarrow::bridge::test
