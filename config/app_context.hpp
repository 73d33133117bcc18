// The static application configuration: identity, the two windows, the page
// store, the window icon and the page permissions.
#pragma once

#include <array>
#include <cstdint>

#include "build_config.hpp"
#include "shell/context.hpp"

namespace tarrow::config {

// The page's development server (web/vite.config.js serves on this port).
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";

// Builds the whole context from fixed data; it cannot fail. A development
// context loads the pages from the development server and admits its origin.
shell::Context app_context(shell::PageStore pages, bool development = kDevServerBuild);
// The configuration thread's body: the same, as that thread's result.
shell::Context app_context_thread(shell::PageStore pages);

// Every shell command the page grant allows (the shell offers a subset).
const std::vector<std::string>& granted_shell_commands();

const std::array<std::uint8_t, 4096>& window_icon_rgba();

}  // namespace tarrow::config
