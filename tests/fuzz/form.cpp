// The form encoder: every text encodes to the allowed characters and decodes
// back to itself, alone and as pairs read by the URL library. The input's
// lines are the pairs' names and values, in turn.
#include "common/form.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_app.hpp"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoder writes upper-case hex only
}

// application/x-www-form-urlencoded decoding of one name or value; nothing
// when the text holds a character the encoder never writes.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  using fuzz::require;
  const std::string_view input = fuzz::bytes(data, size);
  require(form_decode(form_urlencode(input)) == std::string(input), "a text encodes and decodes to itself");

  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\n', start);
    lines.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    pairs.emplace_back(lines[i], i + 1 < lines.size() ? lines[i + 1] : std::string());
  }
  const std::string query = "?" + form_urlencode_pairs(pairs);
  const auto parsed = boost::urls::parse_relative_ref(query);
  require(parsed.has_value(), "the encoded pairs are a query");
  const auto params = parsed->params(boost::urls::encoding_opts(true));
  require(params.size() == pairs.size(), "one parameter per pair");
  auto param = params.begin();
  for (const auto& [name, value] : pairs) {
    const auto read = *param++;
    require(read.key == name && read.value == value && read.has_value, "each pair reads back as it was");
  }
  return 0;
}
