// The bridge's HTTP message layer on any bytes: the request read from them
// (its lines and body are parts of its UTF-8 text, header names match in any
// letter case, values come trimmed), and the replies framed around them as a
// body, which the request reader reads back with their Content-Length.
#include "bridge/http_message.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz/fuzz_app.hpp"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The reply read back as a request: one Content-Length, the body's size, and
// the body itself behind the first blank line.
void check_framing(std::string_view reply, std::string_view body) {
  using tarrow::fuzz::require;
  require(tarrow::fuzz::checked_reply(reply) == body, "the reply carries the body whole");
  tarrow::bridge::Request read;
  tarrow::bridge::parse_request(reply, read);
  const auto length = tarrow::bridge::header_values(read, "content-length");
  require(length.size() == 1 && length.front() == std::to_string(body.size()),
          "the reply has one Content-Length, the body's size");
  require(!tarrow::is_valid_utf8(body) || read.body == body, "the body reads back behind the headers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  using fuzz::require;
  const std::string_view bytes = fuzz::bytes(data, size);

  bridge::Request request;
  bridge::parse_request(bytes, request);
  const std::string_view text = request.text;
  require(is_valid_utf8(text), "the request is read as UTF-8");
  const auto within = [&](std::string_view part) {
    return part.empty() ||
           (std::greater_equal<const char*>()(part.data(), text.data()) &&
            std::less_equal<const char*>()(part.data() + part.size(), text.data() + text.size()));
  };

  require(request.line.data() == text.data() && request.line.size() <= text.size(),
          "the request line starts the request");
  require(request.line.find('\n') == std::string_view::npos, "the request line holds no line feed");
  for (const std::string_view header : request.headers) {
    require(within(header) && !header.empty() && header.find('\n') == std::string_view::npos,
            "a header line is a line of the request");
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = header.substr(0, colon);
    const auto values = bridge::header_values(request, name);
    require(!values.empty(), "a header line's name finds its values");
    require(bridge::header_values(request, ascii_upper(name)) == values,
            "header names match in any letter case");
    for (const std::string_view value : values) {
      require(within(value) && (value.empty() || (!blank(value.front()) && !blank(value.back()))),
              "header values are trimmed of blanks");
    }
  }
  const std::size_t blank_line = text.find("\r\n\r\n");
  require(blank_line == std::string_view::npos ? request.body.empty()
                                               : request.body.data() == text.data() + blank_line + 4 &&
                                                     request.body.size() == text.size() - blank_line - 4,
          "the body is what follows the first blank line");

  const std::string_view path = bridge::request_path(request.line);
  require(within(path) && path.find_first_of(" \t\v\f\r") == std::string_view::npos,
          "the request path is one part of the request line");

  check_framing(bridge::text_reply(bytes), bytes);
  check_framing(bridge::json_reply(bytes), bytes);
  return 0;
}
