/*
 * Appends JSON string literals to an output buffer. Only the quote, the backslash and control
 * bytes are escaped; every other byte, UTF-8 included, is copied through unchanged in runs.
 * string_list writes a JSON array of such strings.
 */
#include "common/json_write.hpp"

namespace tarrow::json_write {

void string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The unescaped bytes before each escape are copied as one run.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  // Copies the tail after the last escape, or the whole text when there was no escape.
  out.append(text.substr(run));
  out.push_back('"');
}

void string_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    string(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace tarrow::json_write
