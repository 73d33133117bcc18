#include "shell/page_rule.hpp"

#include <algorithm>
#include <string_view>

#include "shell/web_url.hpp"

namespace tarrow::shell {
namespace {

// Lower case for the letters of a host, leaving its percent escapes as written.
std::string host_lower(std::string_view host) {
  std::string out(host);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '%') {
      i += 2;
    } else if (out[i] >= 'A' && out[i] <= 'Z') {
      out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
  }
  return out;
}

std::string serialised(const std::string& url, const std::expected<boost::urls::url, std::string>& parsed) {
  if (!parsed) return url;
  const std::string scheme = ascii_lower(parsed->scheme());
  if (!parsed->has_authority()) return scheme + ":" + std::string(after_authority(url));
  // The host keeps its escapes as written; the userinfo, which an origin
  // leaves out, goes back before it.
  std::string out = web_origin(scheme, host_lower(parsed->encoded_host()), port_number(*parsed));
  if (parsed->has_userinfo()) out.insert(scheme.size() + 3, std::string(parsed->encoded_userinfo()) + '@');
  out += after_authority(url);
  return out;
}

// https, the default port, and the rule's host or a subdomain of it. The host
// is compared after percent-decoding, as a browser resolves it, and must be a
// plain domain name; anything else is foreign.
bool on_host(const boost::urls::url& url, const std::string& own) {
  if (!url.has_authority()) return false;
  if (ascii_lower(url.scheme()) != "https") return false;
  if (const auto port = port_number(url); port && *port != kDefaultHttpsPort) return false;
  const std::string host = ascii_lower(url.host());
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain || own.empty()) return false;
  if (host == own) return true;
  const std::string suffix = "." + own;
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace

PageVerdict judge_page(const PageRule& rule, const std::string& url) {
  // Decided on the URL as the web view understands it.
  const auto parsed = parse_web_url(url);
  PageVerdict v;
  v.text = serialised(url, parsed);
  if (parsed) {
    const std::string scheme = ascii_lower(parsed->scheme());
    v.web_address = scheme == "https" || scheme == "http";
  }
  const bool refused = std::any_of(rule.refused.begin(), rule.refused.end(), [&](const std::string& marker) {
    return v.text.find(marker) != std::string::npos;
  });
  v.kept = !refused && parsed && on_host(*parsed, rule.host);
  return v;
}

}  // namespace tarrow::shell
