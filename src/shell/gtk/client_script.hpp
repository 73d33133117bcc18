// The page-side client as this backend's app pages get it at document start:
// the shell's client (shell/client_script.hpp) over WebKit's script message
// handler, and the key events of the web's standard (key_events.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tarrow::shell::gtk {

// The name of the script message handler that the client posts to.
inline constexpr std::string_view kMessageHandler = "tarrow";

// The user-script allow-list pattern for the pages of `origin`
// ("http://localhost:1420" gives "http://localhost/*"): the web view never
// matches a pattern that names a port, so the pattern names the scheme and the
// host only, and the exact origin, port included, is checked where a call
// arrives.
std::string allow_pattern(std::string_view origin);

// The client for a page in the window `label`, as shell::client_script
// describes it, posting to the handler.
std::string client_script(std::string_view label, std::string_view token, bool link_script);

}  // namespace tarrow::shell::gtk
