// The page-side client that app pages get at document start: window.__TARROW__
// with invoke, listen, openUrl and the core's event entry __emit, and the key
// events of the web's standard (key_events.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tarrow::shell::gtk {

// The message handler name the client posts to.
inline constexpr std::string_view kMessageHandler = "tarrow";

// The client for a page in the window `label`. `token` is sent with every call
// so that the backend can tell the top page's client from a nested frame that
// posts to the handler on its own. With `link_script`, left clicks on external
// links that ask for a new window are handed to openUrl instead.
// The user-script allow-list pattern for the pages of `origin`
// ("http://localhost:1420" gives "http://localhost/*"): the web view never
// matches a pattern that names a port, so the pattern names the scheme and the
// host only, and the exact origin, port included, is checked where a call
// arrives.
std::string allow_pattern(std::string_view origin);

std::string client_script(std::string_view label, std::string_view token, bool link_script);

}  // namespace tarrow::shell::gtk
