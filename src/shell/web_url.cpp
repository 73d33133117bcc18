/*
 * Turns URL text as a web view passes it into a parsed boost::urls::url, and derives a port number
 * and an origin from a parsed URL. rest_start splits the text where the path, query and fragment
 * begin. parse_web_url copies the scheme and authority unchanged and runs only the rest through
 * escape_like_browser before boost's parse_uri. after_authority uses the same split to return the
 * rest unparsed. port_number and web_origin work on parts the parser already produced.
 */
#include "shell/web_url.hpp"

#include <boost/url/parse.hpp>

namespace tarrow::shell {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the part after the scheme and authority starts, or npos when the
// text does not begin with a scheme.
std::size_t rest_start(std::string_view text) {
  // A scheme must start with a letter, so "1x:y" or "" has no scheme.
  if (text.empty() || !is_alpha(text.front())) return std::string_view::npos;
  std::size_t i = 1;
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  // Without a ':' right after the scheme characters there is no scheme; for "mailto:x" i stops at
  // 6 and the rest starts at 7.
  if (i == text.size() || text[i] != ':') return std::string_view::npos;
  ++i;
  if (text.substr(i).starts_with("//")) {
    const std::size_t end = text.find_first_of("/?#", i + 2);
    return end == std::string_view::npos ? text.size() : end;
  }
  return i;
}

}  // namespace

std::string escape_like_browser(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
  std::string out;
  out.reserve(target.size());
  bool fragment = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const auto b = static_cast<unsigned char>(c);
    // Letters, digits and the listed punctuation pass through unchanged in path, query and
    // fragment alike.
    if (is_alpha(c) || is_digit(c) || kAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == '%' && i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2])) {
      out += c;
    } else if (c == '#' && !fragment) {
      fragment = true;
      out += c;
    } else {
      out += '%';
      // The byte's high and low halves become two upper-case hex digits: '|' (0x7C) gives "%7C",
      // and a UTF-8 lead byte 0xC3 gives "%C3".
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::expected<boost::urls::url, std::string> parse_web_url(std::string_view text) {
  const std::size_t rest = rest_start(text);
  // When there is no scheme, rest is npos, the whole text is copied unescaped, and parse_uri alone
  // decides on it.
  std::string escaped(text.substr(0, rest));
  if (rest != std::string_view::npos) escaped += escape_like_browser(text.substr(rest));
  const auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return std::unexpected(parsed.error().message());
  return boost::urls::url(*parsed);
}

std::string_view after_authority(std::string_view url) {
  const std::size_t rest = rest_start(url);
  if (rest == std::string_view::npos) return {};
  return url.substr(rest);
}

std::optional<long> port_number(const boost::urls::url& url) {
  if (!url.has_port() || url.port().empty()) return std::nullopt;
  long value = 0;
  for (const char c : url.port()) {
    // A non-digit gives -1 instead of nullopt, so a malformed port can be told apart from no port.
    if (!is_digit(c)) return -1;
    value = value * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops before value can overflow; "65536"
    // gives -1, "080" gives 80.
    if (value > 65535) return -1;
  }
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII A to Z change, without regard to locale, so bytes from 0x80 up are kept as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string web_origin(std::string_view scheme, std::string_view host, std::optional<long> port) {
  const std::string lower = ascii_lower(scheme);
  std::string out = lower + "://";
  out += host;
  const bool default_port =
      lower == "https" ? port == kDefaultHttpsPort : lower == "http" && port == kDefaultHttpPort;
  if (port && !default_port) out += ':' + std::to_string(*port);
  return out;
}

}  // namespace tarrow::shell
