#include "bridge/site_window.hpp"

#include <fmt/format.h>

#include <utility>

#include "bridge/website.hpp"
#include "build_config.hpp"
#include "config/window_labels.hpp"
#include "shell/web_url.hpp"

namespace tarrow::bridge {
namespace {

constexpr shell::Rgba kSiteBackground{11, 11, 13, 255};
constexpr int kSiteWidth = 1400;
constexpr int kSiteHeight = 900;

// What the guard does with a URL.
struct Verdict {
  enum class Kind { ToBrowser, Keep, KeepAndRemember } kind;
  std::string text;  // the URL's serialised text
  bool web_address = false;
};

Verdict verdict(const std::string& url) {
  const shell::PageVerdict page = shell::judge_page(site_page_rule(), url);
  Verdict v{Verdict::Kind::ToBrowser, page.text, page.web_address};
  if (!page.kept) return v;
  // The page that finishes sign-in keeps the last site URL on the page before
  // it, so that sign-in can return there.
  const bool finishing =
      v.text.find(website::host() + std::string(website::kWebviewAuthPath)) != std::string::npos;
  v.kind = finishing ? Verdict::Kind::Keep : Verdict::Kind::KeepAndRemember;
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

  if (auto window = app.get_window(config::kSiteWindowLabel)) {
    bring_window_to_front(*window);
    (void)window->eval(fmt::format("window.location.replace('{}')", escape_for_script(target)));
    return {};
  }

  if (const auto parsed = shell::parse_web_url(target); !parsed) {
    return std::unexpected(fmt::format("Invalid URL: {}", parsed.error()));
  }

  // The registered state lives as long as the application, so the hook holds
  // it without owning it.
  std::shared_ptr<LastSiteUrlState> last_site_url(std::shared_ptr<void>(), app.try_state<LastSiteUrlState>());

  shell::WindowConfig config;
  config.label = std::string(config::kSiteWindowLabel);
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
  config.page_rule = site_page_rule();
  // A page that leaves itself for about:blank, with no page before it to go
  // back to, gives way to the website's default page.
  config.fallback_page = website::default_page();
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

const shell::PageRule& site_page_rule() {
  // The system's URL opener shows sign-in and sign-up pages in the browser.
  static const shell::PageRule rule{website::host(),
                                    {website::host() + std::string(website::kSignInPath),
                                     website::host() + std::string(website::kSignUpPath)}};
  return rule;
}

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
