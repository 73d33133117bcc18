// The page-side client that app pages get at document start: window.__TARROW__
// with invoke, listen, openUrl and the core's event entry __emit. A backend
// hands it the page's channel to the shell and adds what its web view needs
// besides.
#pragma once

#include <string>
#include <string_view>

namespace tarrow::shell {

// The client for a page in the window `label`. `channel` is the backend's
// script expression for the page's channel to the shell: an object whose
// postMessage(message) returns a promise of the answer's text. `token` is sent
// with every call so that the backend can tell the top page's client from a
// nested frame that posts on its own. With `link_script`, left clicks on
// external links that ask for a new window are handed to openUrl instead.
std::string client_script(std::string_view channel, std::string_view label, std::string_view token,
                          bool link_script);

}  // namespace tarrow::shell
