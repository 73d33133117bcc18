// What the shell is built from: the static application configuration, the
// window icon, the page store and the page permissions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_rule.hpp"
#include "shell/page_store.hpp"

namespace tarrow::shell {

// The origin that the page store is served from. Pages of this origin (and, in
// a development build, of the development server) are the application's own;
// every other origin is foreign.
inline constexpr std::string_view kLocalScheme = "tarrow";
inline constexpr std::string_view kLocalOrigin = "tarrow://localhost";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { Light, Dark };

// Decides one navigation of a window's web view: true lets it proceed.
using NavigationHook = std::function<bool(const std::string& url)>;

// One window: the configured ones (main, overlay) and those made at run time.
struct WindowConfig {
  std::string label;
  std::string title;
  // An app page ("index.html", served from the page store at the local
  // origin) or, with `remote` set, an absolute URL loaded as is.
  std::string url = "index.html";
  bool remote = false;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool create = true;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  Theme theme = Theme::Dark;
  std::optional<Rgba> background;          // window
  std::optional<Rgba> webview_background;  // web view (defaults to `background`)
  bool center = false;
  bool focus = true;
  bool closable = true;
  bool fullscreen = false, maximized = false;
  // The application's configuration fixes these, but the shell does not act
  // on them: a window is made the same whatever they hold.
  bool maximizable = true, minimizable = true;
  bool transparent = false;
  bool shadow = true;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool https_scheme = false;
  // Decides the window's top-level navigations; frames inside a page never
  // reach it. Only windows made at run time have one.
  NavigationHook navigation_hook;
  // The top-level pages the hook keeps, as a rule that every web process of
  // the window is handed. A window that has it is guarded before each
  // request: a top-level page that the rule does not keep is never
  // requested, and is put to the hook instead. The rule must not keep a page
  // that the hook refuses.
  std::optional<PageRule> page_rule;
  // Where a guarded window goes when it shows a page that the hook refuses
  // (one that came without a request, such as about:blank, so that no
  // guard could stop it before) and it has no page to go back to. A page
  // that the rule keeps; empty: such a page stays.
  std::string fallback_page;
  // Plain-http origins ("http://127.0.0.1:48721", no trailing slash) that the
  // window's https pages may reach although a secure page may load nothing
  // over plain http; every other plain-http load from the window stays
  // blocked. Empty: the web view's own rules.
  std::vector<std::string> plain_http_origins;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  SemVer version;
};

struct Config {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string dev_url;
  // Load the app pages from dev_url instead of the page store.
  bool use_dev_url = false;
  // Fixed by the configuration as well, and not acted on either: the page
  // files are embedded when the executable is built, and the window icon is
  // Context::window_icon.
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

// Which pages may call what. Pages of the listed origins in the listed windows
// may call every application command and the listed shell commands; the
// open-URL command also needs its URL to start with one of the prefixes.
struct Permissions {
  // The origins of the application's own pages.
  std::vector<std::string> page_origins{std::string(kLocalOrigin)};
  std::vector<std::string> windows;
  std::vector<std::string> shell_commands;
  std::vector<std::string> open_url_prefixes;
};

struct Context {
  Config config;
  PackageInfo package;
  std::vector<std::uint8_t> window_icon;  // 32 x 32 RGBA, 4096 bytes
  PageStore pages;
  Permissions permissions;
};

}  // namespace tarrow::shell
