// The site window's guard on the text of a URL its web view is about to load.
// A page it keeps becomes the last site page, which sign-in then returns to;
// one that cannot be loaded gets the window's error page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_app.hpp"
#include "shell/error_page.hpp"
#include "shell/web_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  using fuzz::require;
  fuzz::FuzzApp app;
  const std::string url(fuzz::bytes(data, size));

  // The window's error page for the URL shows it as text, never as markup:
  // it has the tags of the page for a harmless address of the same kind.
  const shell::Rgba background{11, 11, 13, 255};
  const auto tags = [](const std::string& html) { return std::count(html.begin(), html.end(), '<'); };
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  require(tags(shell::error_page_html(background, url, url)) ==
              tags(shell::error_page_html(background, web ? "https://x/" : "x", "reason")),
          "the error page holds the URL as text");

  const bool kept = bridge::site_navigation_allowed(app.handle(), *app.last_site_url, url);
  const auto opened = app.backend->opened_urls();
  // Only web addresses reach the system's URL opener, and only refused ones.
  require(kept ? opened.empty() : opened.size() <= 1, "a refused page goes to the browser at most once");
  for (const auto& text : opened) {
    require(text.starts_with("https:") || text.starts_with("http:"), "only web addresses are opened");
  }
  const std::optional<std::string> last = *app.last_site_url->lock();
  require(kept || !last, "a refused page is never the last site page");
  if (!last) return 0;

  // A page kept as the last site page is one of the website's.
  const auto parsed = shell::parse_web_url(*last);
  require(parsed && parsed->scheme() == "https" && parsed->host().ends_with(bridge::website::host()),
          "the last site page is a page of the website");
  auto context = app.context();
  const std::string reply =
      bridge::handle_bridge_request(context, "GET /auth/callback?code=c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  require(fuzz::check_sign_in(app, reply), "sign-in works after any page the guard kept");
  return 0;
}
