#include "shell/error_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "shell/web_url.hpp"

namespace tarrow::shell {
namespace {

// The relative luminance of a colour, as contrast ratios are reckoned.
double luminance(const Rgba& c) {
  const auto channel = [](std::uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

std::string css(const Rgba& c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Where the page was to come from, "scheme://host[:port]": the page's own
// address may carry what is nobody else's to see (a sign-in code).
std::string site_of(std::string_view url) {
  const auto parsed = parse_web_url(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "the website";
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
}

}  // namespace

double contrast_ratio(const Rgba& a, const Rgba& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgba text_colour_on(const Rgba& background, bool muted) {
  // Light text on a dark background, dark text on a light one: the side that
  // contrasts more. Near-white and near-black read best; where they fall
  // short (a middle grey), white or black itself, one of which always
  // reaches 4.58 to 1. A muted line that would fall short is not muted.
  constexpr Rgba kLight{236, 236, 240, 255}, kLightMuted{180, 180, 189, 255}, kWhite{255, 255, 255, 255};
  constexpr Rgba kDark{22, 22, 26, 255}, kDarkMuted{74, 74, 85, 255}, kBlack{0, 0, 0, 255};
  constexpr double kReadable = 4.5;
  const bool light = contrast_ratio(kWhite, background) >= contrast_ratio(kBlack, background);
  Rgba primary = light ? kLight : kDark;
  if (contrast_ratio(primary, background) < kReadable) primary = light ? kWhite : kBlack;
  if (!muted) return primary;
  const Rgba dim = light ? kLightMuted : kDarkMuted;
  return contrast_ratio(dim, background) >= kReadable ? dim : primary;
}

std::string error_page_html(const Rgba& background, std::string_view url, std::string_view reason) {
  const Rgba opaque{background.r, background.g, background.b, 255};
  const std::string again = url.starts_with("https://") || url.starts_with("http://")
                                ? fmt::format("<p><a href=\"{}\">Try again</a></p>", escaped(url))
                                : std::string();
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Website not reached</title><style>"
      "html, body {{ margin: 0; background: {bg}; color: {fg}; font: 16px/1.5 sans-serif; }}"
      "main {{ max-width: 40em; margin: 12vh auto; padding: 0 2em; }}"
      "h1 {{ font-size: 1.6em; margin: 0 0 .6em; }} p {{ margin: .4em 0; overflow-wrap: anywhere; }}"
      ".muted {{ color: {muted}; }} a {{ color: {fg}; }}"
      "</style></head><body><main>"
      "<h1>The website could not be reached</h1>"
      "<p>This window could not load a page from <span class=\"muted\">{site}</span>.</p>"
      "<p>Reason: <span class=\"muted\">{reason}</span></p>"
      "<p>Check the internet connection; the website may also be down for a while.</p>{again}"
      "</main></body></html>",
      fmt::arg("bg", css(opaque)), fmt::arg("fg", css(text_colour_on(opaque))),
      fmt::arg("muted", css(text_colour_on(opaque, true))), fmt::arg("site", escaped(site_of(url))),
      fmt::arg("reason", escaped(reason)), fmt::arg("again", again));
}

}  // namespace tarrow::shell
