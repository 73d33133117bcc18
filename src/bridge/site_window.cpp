#include "bridge/site_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "bridge/web_url.hpp"
#include "build_config.hpp"
#include "bridge/website.hpp"

namespace tarrow::bridge {
namespace {

constexpr shell::Rgba kSiteBackground{11, 11, 13, 255};
constexpr int kSiteWidth = 1400;
constexpr int kSiteHeight = 900;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lower case for the letters of a host, leaving its percent escapes as written.
std::string host_lower(std::string_view host) {
  std::string out(host);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '%') {
      i += 2;
    } else if (out[i] >= 'A' && out[i] <= 'Z') {
      out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
  }
  return out;
}

constexpr long kDefaultPort = 443;

// The URL as a URL serialiser writes it: scheme and host in lower case, the
// port as a number, an empty port or the scheme's default port dropped, the
// rest as the web view gave it. A text that does not parse stays as it is.
std::string serialised(const std::string& url, const std::expected<boost::urls::url, std::string>& parsed) {
  if (!parsed) return url;
  const std::string scheme = ascii_lower(parsed->scheme());
  if (!parsed->has_authority()) return scheme + ":" + std::string(after_authority(url));
  std::string out = scheme + "://";
  if (parsed->has_userinfo()) {
    out += parsed->encoded_userinfo();
    out += '@';
  }
  out += host_lower(parsed->encoded_host());
  const auto port = port_number(*parsed);
  const bool default_port = scheme == "https" ? port == kDefaultPort : scheme == "http" && port == 80;
  if (port && !default_port) out += fmt::format(":{}", *port);
  out += after_authority(url);
  return out;
}

// A page of the website: https, the default port, and the website's host or a
// subdomain of it. The host is compared after percent-decoding, as a browser
// resolves it, and must be a plain domain name; anything else is foreign.
bool is_website_page(const boost::urls::url& url) {
  if (!url.has_authority()) return false;
  if (ascii_lower(url.scheme()) != "https") return false;
  if (const auto port = port_number(url); port && *port != kDefaultPort) return false;
  const std::string host = ascii_lower(url.host());
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain) return false;
  const std::string own = website::host();
  if (own.empty()) return false;
  if (host == own) return true;
  const std::string suffix = "." + own;
  return host.size() > suffix.size() && host.ends_with(suffix);
}

// The system's URL opener launches whatever handler a scheme has; a page in
// the site window must reach only the browser through it.
bool is_web_address(const boost::urls::url& url) {
  const std::string scheme = ascii_lower(url.scheme());
  return scheme == "https" || scheme == "http";
}

// What the guard does with a URL.
struct Verdict {
  enum class Kind { ToBrowser, Keep, KeepAndRemember } kind;
  std::string text;  // the URL's serialised text
  bool web_address = false;
};

Verdict verdict(const std::string& url) {
  // Decided on the URL as the web view understands it.
  const auto parsed = parse_web_url(url);
  Verdict v{Verdict::Kind::ToBrowser, serialised(url, parsed), parsed && is_web_address(*parsed)};
  const std::string host = website::host();
  const auto holds = [&](std::string_view path) {
    return v.text.find(host + std::string(path)) != std::string::npos;
  };
  if (holds(website::kSignInPath) || holds(website::kSignUpPath)) return v;
  if (!parsed || !is_website_page(*parsed)) return v;
  // The page that finishes sign-in keeps the last site URL on the page before
  // it, so that sign-in can return there.
  v.kind = holds(website::kWebviewAuthPath) ? Verdict::Kind::Keep : Verdict::Kind::KeepAndRemember;
  return v;
}

bool guard(shell::UrlOpener& opener, LastSiteUrlState* last_site_url, const std::string& url) {
  const Verdict v = verdict(url);
  switch (v.kind) {
    case Verdict::Kind::ToBrowser:
      if (v.web_address) (void)opener.open_url(v.text);
      return false;
    case Verdict::Kind::Keep:
      return true;
    case Verdict::Kind::KeepAndRemember:
      if (last_site_url != nullptr) {
        auto lock = last_site_url->lock();
        if (!lock.poisoned()) *lock = v.text;
      }
      return true;
  }
  return false;
}

// Backslashes first, then quotes, so that the backslashes added for quotes
// are not doubled.
std::string escape_for_script(std::string_view target) {
  std::string out;
  out.reserve(target.size() + 8);
  for (const char c : target) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out;
}

}  // namespace

void bring_window_to_front(const shell::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

std::expected<void, std::string> open_moorhaven_window(const shell::AppHandle& app, const std::string& url) {
  const std::string target = url.empty() ? website::default_page() : url;

  if (auto window = app.get_window(kSiteWindowLabel)) {
    bring_window_to_front(*window);
    (void)window->eval(fmt::format("window.location.replace('{}')", escape_for_script(target)));
    return {};
  }

  if (const auto parsed = parse_web_url(target); !parsed) {
    return std::unexpected(fmt::format("Invalid URL: {}", parsed.error()));
  }

  // The registered state lives as long as the application, so the hook holds
  // it without owning it.
  std::shared_ptr<LastSiteUrlState> last_site_url(std::shared_ptr<void>(), app.try_state<LastSiteUrlState>());

  shell::WindowConfig config;
  config.label = std::string(kSiteWindowLabel);
  config.url = target;
  config.remote = true;
  config.title = "MoorHaven";
  config.width = kSiteWidth;
  config.height = kSiteHeight;
  config.resizable = true;
  config.background = kSiteBackground;
  config.webview_background = kSiteBackground;
  config.theme = shell::Theme::Dark;
  config.navigation_hook = site_navigation_hook(app, std::move(last_site_url));
  config.navigation_check = &site_navigation_check;
  // The website's https pages fetch the bridge over plain http; the window
  // lets them reach its two loopback names and no other plain-http address.
  config.plain_http_origins = {fmt::format("http://{}:{}", kLoopbackHost, kBridgePort),
                               fmt::format("http://localhost:{}", kBridgePort)};

  auto window = app.create_window(std::move(config));
  if (!window) return std::unexpected(fmt::format("Failed to create MoorHaven window: {}", window.error()));
  bring_window_to_front(*window);
  return {};
}

bool site_navigation_allowed(const shell::AppHandle& app, LastSiteUrlState& last_site_url,
                             const std::string& url) {
  return guard(app.opener(), &last_site_url, url);
}

bool site_navigation_check(const std::string& url) { return verdict(url).kind != Verdict::Kind::ToBrowser; }

shell::NavigationHook site_navigation_hook(const shell::AppHandle& app,
                                           std::shared_ptr<LastSiteUrlState> last_site_url) {
  // The hook is kept by the window, which the backend owns, and the backend
  // also owns the URL opener, so the opener outlives every call. Holding the
  // opener instead of the application handle keeps the window from owning
  // the application that owns it.
  shell::UrlOpener* opener = &app.opener();
  return [opener, last_site_url = std::move(last_site_url)](const std::string& url) {
    return guard(*opener, last_site_url.get(), url);
  };
}

}  // namespace tarrow::bridge
