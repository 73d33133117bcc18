// What the fuzz targets share: a check that ends the run with a message, and
// a fresh headless application with the bridge and sign-in states for each
// input, so that no input sees what an earlier one left behind.
#pragma once

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/bridge_payload.hpp"
#include "bridge/bridge_server.hpp"
#include "bridge/site_window.hpp"
#include "bridge/website.hpp"
#include "build_config.hpp"
#include "common/utf8.hpp"
#include "config/window_labels.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace tarrow::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: libFuzzer keeps the input that
// led here as a crash file.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// The application data folder of every app of this process, removed at exit.
inline const std::filesystem::path& data_dir() {
  static const testing::TempDir dir;
  return dir.path();
}

struct FuzzApp {
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<bridge::LatestBridgePayloadState> latest =
      std::make_shared<bridge::LatestBridgePayloadState>();
  std::shared_ptr<bridge::PendingImportState> pending = std::make_shared<bridge::PendingImportState>();
  std::shared_ptr<bridge::LatestAuthCodeState> auth_code = std::make_shared<bridge::LatestAuthCodeState>();
  std::shared_ptr<bridge::LastSiteUrlState> last_site_url = std::make_shared<bridge::LastSiteUrlState>();
  std::optional<shell::App> app;

  FuzzApp() {
    shell::Builder builder(backend);
    builder.manage(latest).manage(pending).manage(auth_code).manage(last_site_url);
    builder.plugin(shell::Plugin::opener(false));
    builder.paths({.app_data_dir = shell::PathResolver::PathResult(data_dir())});
    auto built = builder.build(shell::testing::minimal_context());
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(*built));
    app->run();
  }

  [[nodiscard]] shell::AppHandle handle() const { return app->handle(); }
  [[nodiscard]] bridge::BridgeContext context() const {
    return bridge::BridgeContext{handle(), latest, pending, auth_code};
  }
};

// The parts of a bridge reply that every answer has: the status line and a
// Content-Length equal to the length of the body that follows the headers.
inline std::string_view checked_reply(std::string_view reply) {
  require(reply.starts_with("HTTP/1.1 "), "a reply starts with its status line");
  const std::size_t end = reply.find("\r\n\r\n");
  require(end != std::string_view::npos, "a reply ends its headers with an empty line");
  const std::string_view headers = reply.substr(0, end + 2);
  const std::string_view body = reply.substr(end + 4);
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = headers.find(kLength);
  require(at != std::string_view::npos, "a reply has a Content-Length");
  const std::string_view value = headers.substr(at + kLength.size());
  require(value.substr(0, value.find("\r\n")) == std::to_string(body.size()),
          "Content-Length is the length of the body");
  return body;
}

// The sign-in callback's answer to one request, in a fresh app: no code
// (nothing stored), a request target that does not parse (refused, nothing
// stored), or the code stored as UTF-8 and the site window sent to the page
// that finishes sign-in with that code, a page the window's guard keeps.
// True for the last.
inline bool check_sign_in(FuzzApp& fuzz_app, std::string_view reply) {
  const std::string_view body = checked_reply(reply);
  std::optional<std::string> code = *fuzz_app.auth_code->lock();
  const auto window = fuzz_app.backend->window(std::string(config::kSiteWindowLabel));
  if (body != "Auth success. You can close this tab.") {
    require(body == "Missing auth code." || reply.starts_with("HTTP/1.1 400 "), "a known callback answer");
    require(!code && !window, "a callback without a code changes nothing");
    return false;
  }
  require(code && is_valid_utf8(*code), "the code is stored as UTF-8");
  require(window.has_value(), "sign-in opens the site window");
  const std::string page = std::string(kWebsiteOrigin) + std::string(bridge::website::kWebviewAuthPath) + "?";
  require(window->config.url.starts_with(page), "the window goes to the page that finishes sign-in");
  require(window->url == window->config.url, "the window's guard keeps that page");
  const auto link = boost::urls::parse_uri(window->config.url);
  require(link.has_value(), "the sign-in link parses");
  const auto params = link->params(boost::urls::encoding_opts(true));
  require(!params.empty() && (*params.begin()).key == "code" && (*params.begin()).value == *code,
          "the link carries the code");
  return true;
}

}  // namespace tarrow::fuzz
