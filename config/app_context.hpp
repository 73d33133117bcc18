// The static application configuration: identity, the two windows, the page
// store, the window icon and the page permissions.
#pragma once

#include <array>
#include <cstdint>

#include "shell/context.hpp"

namespace tarrow::config {

// Builds the whole context from fixed data; it cannot fail.
shell::Context app_context(shell::PageStore pages);
// The configuration thread's body: the same, as that thread's result.
shell::Context app_context_thread(shell::PageStore pages);

// Every shell command the page grant allows (the shell offers a subset).
const std::vector<std::string>& granted_shell_commands();

const std::array<std::uint8_t, 4096>& window_icon_rgba();

}  // namespace tarrow::config
