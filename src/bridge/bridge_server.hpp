// The local HTTP bridge on 127.0.0.1:48721.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/bridge_payload.hpp"
#include "build_config.hpp"
#include "platform/tcp.hpp"
#include "shell/shell.hpp"

namespace tarrow::bridge {

struct BridgeOptions {
  std::string host = std::string(kLoopbackHost);
  std::uint16_t port = kBridgePort;
  // Ends a silent connection so the one bridge thread goes on serving.
  std::chrono::milliseconds read_timeout{2000};
  // Bounds the writing of a reply, so that a client that never reads it (a
  // large pending import) cannot hold the bridge thread either.
  std::chrono::milliseconds write_timeout{2000};
};

struct BridgeContext {
  shell::AppHandle app;
  std::shared_ptr<LatestBridgePayloadState> latest_bridge_payload;
  std::shared_ptr<PendingImportState> pending_import;
  std::shared_ptr<LatestAuthCodeState> latest_auth_code;
};

// Starts the bridge thread and returns at once; a thread that cannot be
// created is a fatal error.
void start_bridge_server(BridgeContext context, BridgeOptions options = {});

// The thread body: binds and serves until the application's event loop has
// ended, when it stops listening and lets the port go; returns then, or when
// the bind fails.
void run_bridge_server(BridgeContext context, BridgeOptions options = {});
// Serves on an already bound listener (tests bind port 0 first) until the
// listener is stopped.
void serve_bridge(BridgeContext& context, platform::TcpListener& listener, const BridgeOptions& options);
// Answers one request text (what the single read returned); the reply bytes.
std::string handle_bridge_request(BridgeContext& context, std::string_view request);

}  // namespace tarrow::bridge
