// The website bridge on its own, for load measurements (bench/bridge_load.sh):
// the real server loop over a headless shell with the bridge states.
//
//   bridge_standalone [port]    (port 0, the default, picks a free one)
//
// Prints "Tarrow bridge listening on 127.0.0.1:<port>" once it serves.
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/bridge_server.hpp"
#include "common/fatal.hpp"
#include "common/print.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/test_context.hpp"

int main(int argc, char** argv) {
  using namespace tarrow;
  return run_main_body([&] {
    bridge::BridgeOptions options;
    options.port = argc > 1 ? static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10)) : 0;

    auto backend = std::make_shared<shell::HeadlessBackend>();
    auto latest = std::make_shared<bridge::LatestBridgePayloadState>();
    auto pending = std::make_shared<bridge::PendingImportState>();
    auto auth_code = std::make_shared<bridge::LatestAuthCodeState>();
    shell::Builder builder(backend);
    builder.manage(latest).manage(pending).manage(auth_code).manage(
        std::make_shared<bridge::LastSiteUrlState>());
    // No windows: each event is recorded once, not once per page.
    auto context = shell::testing::minimal_context();
    context.config.windows.clear();
    auto app = builder.build(std::move(context));
    if (!app) {
      print_err(app.error().message);
      return 1;
    }
    app->run();
    bridge::run_bridge_server(bridge::BridgeContext{app->handle(), latest, pending, auth_code}, options);
    return 1;  // only a failed bind returns
  });
}
