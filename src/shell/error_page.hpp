// The page a window that shows outside pages puts in place of one that could
// not be loaded: what happened, in the window's own colours, readable on
// them.
#pragma once

#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace tarrow::shell {

// The contrast ratio of two colours (1 to 21), their alpha left aside.
double contrast_ratio(const Rgba& a, const Rgba& b);

// A colour of text that reads on `background` (a contrast of at least 4.5 to
// 1); `muted` gives the dimmer one of the page's secondary lines.
Rgba text_colour_on(const Rgba& background, bool muted = false);

// The HTML of the page: the website that `url` is on could not be reached,
// and the engine's `reason`, shown as written, never as markup. Of the
// address only its scheme, host and port are shown; a link to try again
// holds it whole.
std::string error_page_html(const Rgba& background, std::string_view url, std::string_view reason);

}  // namespace tarrow::shell
