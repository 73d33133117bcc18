// URLs as a web view hands them over. Browsers accept characters that the URI
// grammar does not (| ^ { } [ ] and non-ASCII in a path or query, a second
// "#", a lone "%"); they escape them instead of failing. These helpers do the
// same before handing the text to the URI parser, so that a URL the web view
// takes is never refused here.
#pragma once

#include <boost/url/url.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarrow::shell {

// Escapes a path, query and fragment ("/a|b?c^d#e#f") as a browser does: each
// byte the URI grammar does not allow there as "%XX", a "%" that starts no
// escape as "%25", every "#" after the first as "%23". Escapes already
// present stay as they are, so decoding gives back exactly the bytes sent.
std::string escape_like_browser(std::string_view target);

// Parses an absolute URL after escaping everything behind its authority (or
// behind the scheme, for a URL without one) as above. The error text is the
// parser's.
std::expected<boost::urls::url, std::string> parse_web_url(std::string_view text);

// The path, query and fragment of a URL text as written (behind the
// authority, or behind the scheme for a URL without one); empty when the text
// has no scheme.
std::string_view after_authority(std::string_view url);

// The port as a number: nothing when the URL names no port or an empty one.
// A port that is not a number that fits in 16 bits gives -1.
std::optional<long> port_number(const boost::urls::url& url);

inline constexpr long kDefaultHttpsPort = 443;
inline constexpr long kDefaultHttpPort = 80;

// The letters A to Z in lower case, every other byte as it is.
std::string ascii_lower(std::string_view text);

// A web origin from the parts of a URL, the way a URL serialiser writes it:
// "scheme://host[:port]" with the scheme in lower case and the port as a
// number, left out when there is none or it is the scheme's default (80 for
// http, 443 for https). The host is written as given: whether it is decoded
// and how its letters are lowered is the caller's URL reader's to say.
std::string web_origin(std::string_view scheme, std::string_view host, std::optional<long> port);

}  // namespace tarrow::shell
