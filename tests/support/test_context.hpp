// A small application context for tests of every folder: the application's
// identity from the build configuration, its two windows and its page
// permissions, with an empty page store.
#pragma once

#include <string>

#include "build_config.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace tarrow::shell::testing {

inline Context minimal_context() {
  constexpr Rgba kBackground{13, 19, 34, 255};
  Context context;
  context.config.identity =
      Identity{std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};
  context.package = PackageInfo{SemVer{kVersionMajor, kVersionMinor, kVersionPatch, "", ""}};

  WindowConfig main;
  main.label = "main";
  main.title = "Tarrow";
  main.width = 560;
  main.height = 500;
  main.visible = true;
  main.theme = Theme::Dark;
  main.background = kBackground;
  context.config.windows.push_back(main);

  WindowConfig overlay;
  overlay.label = "overlay";
  overlay.title = "Tarrow Overlay";
  overlay.width = 420;
  overlay.height = 320;
  overlay.visible = false;
  overlay.decorations = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.resizable = false;
  overlay.theme = Theme::Dark;
  overlay.background = kBackground;
  context.config.windows.push_back(overlay);

  // A plain 32 x 32 RGBA icon in the background colour.
  context.window_icon.reserve(32 * 32 * 4);
  for (int i = 0; i < 32 * 32; ++i) {
    context.window_icon.insert(context.window_icon.end(),
                               {kBackground.r, kBackground.g, kBackground.b, kBackground.a});
  }

  context.permissions.windows = {"main", "overlay"};
  context.permissions.shell_commands = {std::string(commands::kListen), std::string(commands::kUnlisten),
                                        std::string(commands::kOpenUrl), std::string(commands::kWindowTitle),
                                        std::string(commands::kAppVersion)};
  context.permissions.open_url_prefixes = {std::string(kWebsiteOrigin) + "/"};
  return context;
}

}  // namespace tarrow::shell::testing
