#include "common/utf8.hpp"

#include <cstddef>

namespace tarrow {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0 when it is not one. On 0,
// `subpart` is the length of the maximal subpart to replace by one U+FFFD
// (at least 1): the longest prefix of a well-formed sequence found there.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& subpart) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;  // overlong
    if (b == 0xED) upper = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;  // overlong
    if (b == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    subpart = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      subpart = j - i;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[j]);
    const unsigned char lo = k == 0 ? lower : 0x80;
    const unsigned char hi = k == 0 ? upper : 0xBF;
    if (c < lo || c > hi) {
      subpart = j - i;
      return 0;
    }
  }
  return need + 1;
}

// Index of the first byte that does not start a well-formed sequence, or size.
std::size_t valid_prefix(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t subpart = 0;
    const std::size_t n = sequence_at(s, i, subpart);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes, 0) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::size_t good = valid_prefix(bytes, 0);
  if (good == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (true) {
    out.append(bytes.substr(i, good - i));
    if (good == bytes.size()) break;
    std::size_t subpart = 1;
    sequence_at(bytes, good, subpart);
    out.append(kReplacement);
    i = good + subpart;
    good = valid_prefix(bytes, i);
  }
  return out;
}

}  // namespace tarrow
