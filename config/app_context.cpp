/*
 * Builds the application's fixed shell context: the identity, both window configurations, the
 * development-server switch, the page and command permissions, the window icon and the page store.
 * `main_window` and `overlay_window` each fill a `WindowConfig` from scratch, and `app_context`
 * places them in that order. `granted_shell_commands` builds the command grant once as
 * "group|name" strings, and `app_context` copies it into the permissions. `app_context_thread` is
 * `app_context` with the build's default development flag.
 */
#include "config/app_context.hpp"

#include <string>

#include "build_config.hpp"
#include "config/window_labels.hpp"
#include "shell/shell.hpp"

namespace tarrow::config {
namespace {

// One opaque colour, alpha 255, shared by both windows so neither shows a different background
// before its page paints.
constexpr shell::Rgba kBackground{13, 19, 34, 255};

// The main window is shown at start, resizable and decorated, 560 x 500, the same size the bare
// benchmark window uses.
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.title = "Tarrow";
  w.url = "index.html";
  w.width = 560;
  w.height = 500;
  w.visible = true;
  w.resizable = true;
  w.decorations = true;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.theme = shell::Theme::Dark;
  w.background = kBackground;
  return w;
}

// The overlay starts hidden, has no frame, cannot be resized, stays above other windows and keeps
// out of the taskbar.
shell::WindowConfig overlay_window() {
  shell::WindowConfig w;
  w.label = std::string(kOverlayWindowLabel);
  w.title = "Tarrow Overlay";
  w.url = "index.html";
  w.width = 420;
  w.height = 320;
  w.visible = false;
  w.resizable = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.theme = shell::Theme::Dark;
  w.background = kBackground;
  return w;
}

}  // namespace

// The list is a function-local static, so it is built on the first call only, with the language's
// thread-safe initialisation, and every caller gets the same vector.
const std::vector<std::string>& granted_shell_commands() {
  // The shell's default set, named by what each command does, and the open-URL
  // command. Nothing that shows, hides, moves, resizes, creates, closes or
  // focuses a window, nothing of child processes or global shortcuts.
  static const std::vector<std::string> kGranted = [] {
    std::vector<std::string> g;
    // Each name is joined to its group with a bar, so add("event", {"emit"}) pushes "event|emit";
    // the order of the calls below is the order of the vector.
    auto add = [&g](std::string_view group, std::initializer_list<std::string_view> names) {
      for (auto n : names) g.push_back(std::string(group) + "|" + std::string(n));
    };
    add("app", {"bundle_type", "identifier", "name", "version", "shell_version", "register_listener",
                "remove_listener"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"new",
                 "create_default",
                 "append",
                 "prepend",
                 "insert",
                 "remove",
                 "remove_at",
                 "get",
                 "items",
                 "popup",
                 "text",
                 "set_text",
                 "is_enabled",
                 "set_enabled",
                 "is_checked",
                 "set_checked",
                 "set_accelerator",
                 "set_icon",
                 "set_as_app_menu",
                 "set_as_window_menu",
                 "set_as_help_menu",
                 "set_as_windows_menu"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
    add("resources", {"close"});
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"get_all_windows",
                   "available_monitors",
                   "current_monitor",
                   "primary_monitor",
                   "monitor_from_point",
                   "cursor_position",
                   "scale_factor",
                   "theme",
                   "title",
                   "inner_position",
                   "outer_position",
                   "inner_size",
                   "outer_size",
                   "is_always_on_top",
                   "is_closable",
                   "is_decorated",
                   "is_enabled",
                   "is_focused",
                   "is_fullscreen",
                   "is_maximizable",
                   "is_maximized",
                   "is_minimizable",
                   "is_minimized",
                   "is_resizable",
                   "is_visible",
                   "internal_toggle_maximize"});
    // The opener group grants only open_url; which URLs it may open is limited separately by
    // open_url_prefixes.
    add("opener", {"open_url"});
    return g;
  }();
  return kGranted;
}

shell::Context app_context(shell::PageStore pages, bool development) {
  shell::Context ctx;
  // The identity is built from the build configuration as product name, version, identifier, in
  // that order.
  ctx.config.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};
  ctx.config.windows = {main_window(), overlay_window()};
  ctx.config.dev_url = std::string(kDevServerUrl);
  // The development server's URL is always stored; only this flag decides whether the pages come
  // from it.
  ctx.config.use_dev_url = development;
  ctx.config.frontend_dist = "../dist";
  ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                             "icons/icon.icns", "icons/icon.ico"};
  // The package version takes the build's major, minor and patch numbers, with the two trailing
  // string fields left empty.
  ctx.package = {shell::SemVer{kVersionMajor, kVersionMinor, kVersionPatch, "", ""}};
  // The page store's origin, and the development server's in a development
  // build only.
  ctx.permissions.page_origins = {std::string(shell::kLocalOrigin)};
  // Appended after the local origin, so in a development build the list holds two origins, and one
  // otherwise.
  if (development) ctx.permissions.page_origins.emplace_back(kDevServerOrigin);
  ctx.permissions.windows = {std::string(kMainWindowLabel), std::string(kOverlayWindowLabel)};
  ctx.permissions.shell_commands = granted_shell_commands();
  // The website origin followed by "/**": any URL that starts with the origin
  // and a slash.
  ctx.permissions.open_url_prefixes = {std::string(kWebsiteOrigin) + "/"};
  const auto& icon = window_icon_rgba();
  // The icon bytes are copied into the context's own storage, so the context does not depend on
  // the static array after this.
  ctx.window_icon.assign(icon.begin(), icon.end());
  ctx.pages = pages;
  return ctx;
}

// Calls with no development argument, so the flag is `kDevServerBuild` from the build
// configuration.
shell::Context app_context_thread(shell::PageStore pages) { return app_context(pages); }

}  // namespace tarrow::config
