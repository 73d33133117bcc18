// The sign-in callback: its first line is the rest of the request line after
// "GET /auth/callback", what follows it the site window's last page (if any),
// which the callback hands back as the place to return to.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_app.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  const std::string_view input = fuzz::bytes(data, size);
  const std::size_t lf = input.find('\n');
  fuzz::FuzzApp app;
  if (lf != std::string_view::npos) *app.last_site_url->lock() = std::string(input.substr(lf + 1));
  auto context = app.context();

  const std::string request =
      "GET /auth/callback" + std::string(input.substr(0, lf)) + "\r\nHost: 127.0.0.1:48721\r\n\r\n";
  (void)fuzz::check_sign_in(app, bridge::handle_bridge_request(context, request));
  return 0;
}
