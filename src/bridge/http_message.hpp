// HTTP/1.1 as the bridge speaks it: a request read from the bytes of one
// read (request line, header lines, the body after the first blank line), and
// the replies it sends, each of which closes the connection. Every reply but
// the acknowledgement carries the cross-origin lines that let the website's
// pages read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarrow::bridge {

// The reply to an accepted payload post.
inline constexpr std::string_view kAcknowledgement =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Connection: close\r\n"
    "Content-Length: 12\r\n"
    "\r\n"
    "{\"ok\":true}\n";

// The reply to a preflight request: status 204, kept for ten minutes.
std::string preflight_reply();
// A request that is not served: status 400, no body.
std::string refusal_reply();
// Status 200 with the body as application/json or as plain UTF-8 text.
std::string json_reply(std::string_view body);
std::string text_reply(std::string_view body);

// Whether two texts are equal when ASCII letters are compared in any case.
bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string text;  // the bytes read, as lossy UTF-8
  std::string_view line;
  std::vector<std::string_view> headers;
  std::string_view body;
};

// Splits the bytes, as lossy UTF-8, into the request line and the header lines
// up to the first empty line (each line ends at LF, a CR before it dropped),
// and the body: what follows the first CR LF CR LF, or nothing when there is
// none.
void parse_request(std::string_view bytes, Request& request);

// The values of every header line named `name` (any letter case), trimmed of
// the blanks around them.
std::vector<std::string_view> header_values(const Request& request, std::string_view name);

// The second of the request line's parts separated by runs of whitespace.
std::string_view request_path(std::string_view line);

}  // namespace tarrow::bridge
