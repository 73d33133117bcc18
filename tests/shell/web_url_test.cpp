/*
 * Checks web_origin against a table of scheme, host and optional port cases. The scheme comes out
 * lowercased, and a port is dropped only when it equals that scheme's default: 443 for https, 80
 * for http. A scheme with no default keeps any given port, and the host passes through untouched,
 * with its case and percent escapes kept.
 */
#include "shell/web_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarrow::shell {
namespace {

TEST(WebOrigin, DropsOnlyTheSchemesOwnDefaultPortAndKeepsTheHostAsGiven) {
  struct Case {
    const char* scheme;
    const char* host;
    // std::nullopt means no port was given, so no ":port" part is written.
    std::optional<long> port;
    const char* origin;
  };
  const Case cases[] = {
      {"https", "example.com", 443, "https://example.com"},
      {"HTTPS", "example.com", 443, "https://example.com"},
      {"http", "example.com", 80, "http://example.com"},
      {"https", "example.com", 80, "https://example.com:80"},
      {"http", "example.com", 443, "http://example.com:443"},
      {"https", "example.com", 0, "https://example.com:0"},
      {"https", "example.com", 8443, "https://example.com:8443"},
      {"tarrow", "localhost", std::nullopt, "tarrow://localhost"},
      {"tarrow", "localhost", 443, "tarrow://localhost:443"},
      {"Http", "Ex%4Aample.COM", std::nullopt, "http://Ex%4Aample.COM"},
      {"http", "[::1]", 1420, "http://[::1]:1420"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_origin(c.scheme, c.host, c.port), c.origin) << c.scheme << " " << c.host;
  }
}

}  // namespace
}  // namespace tarrow::shell
