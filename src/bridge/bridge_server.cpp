#include "bridge/bridge_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/http_message.hpp"
#include "bridge/site_window.hpp"
#include "bridge/website.hpp"
#include "common/fatal.hpp"
#include "common/form.hpp"
#include "common/print.hpp"
#include "common/utf8.hpp"
#include "config/window_labels.hpp"
#include "platform/thread.hpp"
#include "shell/web_url.hpp"

namespace tarrow::bridge {
namespace {

// Each connection gets one read of at most this many bytes: the request size
// limit. Content-Length is never consulted.
constexpr std::size_t kRequestBufferSize = 8192;
constexpr int kListenBacklog = 128;
// A failing accept (for example when the process is out of descriptors) is
// retried after this pause rather than in a tight loop.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// A page of another site can reach the loopback server under a name of its
// own (DNS rebinding); its requests then carry that name as Host. Only the
// loopback names, with or without a port, are served.
bool host_is_loopback(const Request& request) {
  for (const std::string_view value : header_values(request, "host")) {
    std::string_view host = value;
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      const std::string_view port = host.substr(colon + 1);
      if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
      host = host.substr(0, colon);
    }
    if (!iequals(host, "127.0.0.1") && !iequals(host, "localhost")) return false;
  }
  return true;
}

// A request with an Origin other than the website's, exactly as written, is
// refused: the site routes and payload posts serve the website's pages and
// the local client only. A request without Origin is served.
bool origin_is_website(const Request& request) {
  for (const std::string_view value : header_values(request, "origin")) {
    if (value != kWebsiteOrigin) return false;
  }
  return true;
}

// The sign-in callback is the browser's top-level navigation. Browsers say how
// a request was made; a page that loads the callback as an image, a frame or
// with fetch would plant a code of its own, so such a request is refused.
// A client that sends no such header is served.
bool is_navigation(const Request& request) {
  for (const std::string_view value : header_values(request, "sec-fetch-mode")) {
    if (value != "navigate") return false;
  }
  for (const std::string_view value : header_values(request, "sec-fetch-dest")) {
    if (value != "document") return false;
  }
  return true;
}

// The page before sign-in, as path, query and fragment of the last site URL,
// as the web view wrote them; nothing when none is stored, it does not parse
// or its lock is poisoned.
std::optional<std::string> return_path(const shell::AppHandle& app) {
  auto* state = app.try_state<LastSiteUrlState>();
  if (state == nullptr) return std::nullopt;
  auto lock = state->lock();
  if (lock.poisoned() || !lock->has_value()) return std::nullopt;
  // Read the way the guard reads it when it stored it.
  const auto parsed = shell::parse_web_url(**lock);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string path(shell::after_authority(**lock));
  // A web address with an authority has at least the root path.
  if (!path.starts_with('/')) path.insert(0, "/");
  return path;
}

// Nothing printed here carries the code, the request path or the link.
// The main view hears of a stored code at once and exchanges it. A code that
// its page took from the event is no longer kept for get_latest_auth_code, so
// a later poll (after a reload of the page) cannot exchange it a second time;
// a page that did not hear it (not loaded yet, or loading again) finds it
// there as before.
void announce_auth_code(const BridgeContext& context, const std::string& code) {
  auto state = context.latest_auth_code;
  (void)context.app.emit_to(config::kMainWindowLabel, kAuthSuccessEvent, shell::Json{{"code", code}},
                            [state, code](bool heard) {
                              if (!heard || !state) return;
                              auto lock = state->lock();
                              if (!lock.poisoned() && *lock == code) *lock = std::nullopt;
                            });
}

std::string auth_callback(BridgeContext& context, const Request& request) {
  print_out("Tarrow auth callback received");
  if (!is_navigation(request)) return refusal_reply();
  const std::string_view line = request.line;

  // The path as the browser sent it, read the way the site window's guard
  // reads a URL.
  const auto parsed = shell::parse_web_url("http://localhost" + std::string(request_path(line)));
  if (!parsed) {
    err_line("Failed to parse auth callback URL: {}", parsed.error());
    return refusal_reply();
  }

  std::optional<std::string> code;
  // An empty query has no parameters; it is not walked, since the URL
  // library reads past its end when an empty query is followed by "#".
  if (parsed->has_query() && !parsed->encoded_query().empty()) {
    // Form decoding: "+" is a blank, escapes decoded.
    for (const auto& param : boost::urls::url_view(*parsed).params(boost::urls::encoding_opts(true))) {
      if (param.key == "code") {
        code = utf8_lossy(param.value);
        break;
      }
    }
  }
  if (!code) {
    print_out("Auth callback missing code");
    return text_reply("Missing auth code.");
  }

  if (context.latest_auth_code) {
    auto lock = context.latest_auth_code->lock();
    if (!lock.poisoned()) *lock = *code;
  }
  announce_auth_code(context, *code);

  std::vector<std::pair<std::string, std::string>> pairs{{"code", std::move(*code)}};
  if (auto path = return_path(context.app)) pairs.emplace_back("return_to", std::move(*path));
  std::string link(kWebsiteOrigin);
  link += website::kWebviewAuthPath;
  link += '?';
  link += form_urlencode_pairs(pairs);

  if (auto shown = open_moorhaven_window(context.app, link); shown) {
    print_out("Moorhaven window redirected for auth");
  } else {
    err_line("Failed to redirect moorhaven window: {}", shown.error());
  }
  return text_reply("Auth success. You can close this tab.");
}

std::string hand_over_import(BridgeContext& context) {
  std::string body;
  if (context.pending_import) {
    auto lock = context.pending_import->lock();
    if (!lock.poisoned()) {
      if (auto taken = std::exchange(*lock, std::nullopt))
        live_reader::serialize_live_deck_payload(*taken, body);
    }
  }
  if (body.empty()) body = "null";
  return json_reply(body);
}

std::string payload_post(BridgeContext& context, std::string_view body) {
  auto payload = deserialize_bridge_payload(body);
  if (!payload) return refusal_reply();
  if (context.latest_bridge_payload) {
    auto lock = context.latest_bridge_payload->lock();
    if (!lock.poisoned()) *lock = *payload;
  }
  (void)context.app.emit(kBridgePayloadEvent, bridge_payload_value(*payload));
  return std::string(kAcknowledgement);
}

void serve_connection(BridgeContext& context, platform::TcpStream& stream, const BridgeOptions& options,
                      std::array<char, kRequestBufferSize>& buffer) {
  buffer.fill(0);
  // Without its time-out a silent client could hold the one bridge thread
  // for good, so a connection whose time-out cannot be set is dropped.
  if (auto set = stream.set_read_timeout(options.read_timeout); !set) {
    err_line("Failed reading bridge request: {}", set.error());
    return;
  }
  const auto read = stream.read(buffer.data(), buffer.size());
  if (!read) {
    err_line("Failed reading bridge request: {}", read.error());
    return;
  }
  if (*read == 0) return;
  const std::string reply = handle_bridge_request(context, std::string_view(buffer.data(), *read));
  stream.set_write_timeout(options.write_timeout);
  (void)stream.write_all(reply);
}

}  // namespace

std::string handle_bridge_request(BridgeContext& context, std::string_view request_bytes) {
  Request request;
  parse_request(request_bytes, request);
  if (!host_is_loopback(request)) return refusal_reply();

  const std::string_view line = request.line;
  if (line.starts_with("OPTIONS ")) return preflight_reply();
  if (line.starts_with("GET /auth/callback")) return auth_callback(context, request);
  if (line.starts_with("POST /site/ping"))
    return origin_is_website(request) ? text_reply("OK") : refusal_reply();
  if (line.starts_with("GET /site/get-import")) {
    return origin_is_website(request) ? hand_over_import(context) : refusal_reply();
  }
  // Every other request line is a payload post; its method and path are
  // never looked at. The local client is no browser and sends no Origin;
  // a browser does, so a page of another site that posts gets the refusal.
  if (!origin_is_website(request)) return refusal_reply();
  return payload_post(context, request.body);
}

void serve_bridge(BridgeContext& context, platform::TcpListener& listener, const BridgeOptions& options) {
  std::array<char, kRequestBufferSize> buffer{};
  for (;;) {
    auto stream = listener.accept();
    if (listener.stopped()) return;
    if (!stream) {
      err_line("Bridge connection failed: {}", stream.error());
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    serve_connection(context, *stream, options, buffer);
    stream->close();
  }
}

void run_bridge_server(BridgeContext context, BridgeOptions options) {
  auto listener = platform::TcpListener::bind(options.host, options.port, kListenBacklog);
  if (!listener) {
    err_line("Failed to bind bridge server on {}:{}: {}", options.host, options.port, listener.error());
    return;
  }
  // The port actually bound, which differs from the one asked only for port 0.
  out_line("Tarrow bridge listening on {}:{}", options.host, listener->port());
  auto shared = std::make_shared<platform::TcpListener>(std::move(*listener));
  // At the end of the process the port is let go before anything waits, so a
  // new start can bind it.
  context.app.on_exit([shared] { shared->stop_listening(); });
  serve_bridge(context, *shared, options);
}

void start_bridge_server(BridgeContext context, BridgeOptions options) {
  auto started =
      platform::spawn_detached([context = std::move(context), options = std::move(options)]() mutable {
        run_bridge_server(std::move(context), std::move(options));
      });
  if (!started) throw FatalError(fmt::format("failed to spawn thread: {}", started.error()));
}

}  // namespace tarrow::bridge
