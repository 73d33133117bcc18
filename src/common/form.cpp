/*
 * Form-urlencodes text one byte at a time. The pairs form joins name=value entries with "&" and
 * encodes each name and value on its own, so an "=" or "&" inside one becomes %3D or %26.
 */
#include "common/form.hpp"

namespace tarrow {
namespace {

bool stays(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

void form_urlencode_append(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Reserves only the input length, the least the output can take; each escape grows it further.
  out.reserve(out.size() + text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble, then low nibble, in upper case: byte 0xE9 becomes "%E9" and "," (0x2C)
      // becomes "%2C".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  form_urlencode_append(out, text);
  return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    form_urlencode_append(out, name);
    out.push_back('=');
    form_urlencode_append(out, value);
  }
  return out;
}

}  // namespace tarrow
