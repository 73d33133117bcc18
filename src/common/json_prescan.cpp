/*
 * Scans JSON text once, left to right, for numbers too large for a double and for strings with
 * escaped lone surrogates, and records each by its ordinal and byte positions. patched then
 * overwrites those tokens in a copy, keeping every position. The scan does not validate JSON. It
 * tells strings apart, skipping each to its closing quote and stepping over escapes, and measures
 * numbers with number_length, stepping over every other byte. A digit inside a string is therefore
 * never taken as a number.
 */
#include "common/json_prescan.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

namespace tarrow::strict_json::detail {
namespace {

// Whether a JSON number's text, already known to be out of the range of a
// double, is too large rather than too small.
bool too_large(std::string_view number) {
  // The sign is skipped, so "-1e400" is judged by its magnitude.
  std::size_t i = number.starts_with('-') ? 1 : 0;
  // Counts the decimal position of the first non-zero digit: "123" gives 3 and "0.001" gives -2.
  std::int64_t exponent = 0;  // of the first non-zero digit, saturating
  bool point = false;
  bool nonzero_seen = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      point = true;
    } else if (!nonzero_seen && number[i] == '0') {
      // Zeros after the point and before the first non-zero digit lower the position; zeros before
      // the point change nothing.
      if (point) --exponent;
    } else {
      if (!nonzero_seen) nonzero_seen = true;
      if (!point) ++exponent;
    }
  }
  // A mantissa of only zeros, such as "0e999", is zero and never too large.
  if (!nonzero_seen) return false;
  std::int64_t written = 0;
  bool negative = false;
  if (i < number.size()) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size(); ++i)
      written = std::min<std::int64_t>(written * 10 + (number[i] - '0'), 1'000'000'000);
  }
  // "1e400" gives 1 + 400 = 401 > 0, too large; "1e-400" gives 1 - 400 = -399, too small.
  return exponent + (negative ? -written : written) > 0;
}

// The length of the JSON number at the start of `text` (0 when none).
std::size_t number_length(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // A leading 0 stands alone, so "012" measures 1 and "12" is read as the next token.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    // A lone "-" gives 0, which ends the whole scan in unreadable_tokens.
    return 0;
  }
  const std::size_t integer_end = i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // A point with no digits after it is not part of the number: "1." measures 1, and "1e" and
    // "1e+" likewise measure 1.
    if (!digits()) return integer_end;
  }
  const std::size_t fraction_end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return fraction_end;
  }
  return i;
}

// The value of the four hexadecimal digits at `at`, or nothing.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  // Fewer than four characters left means no value.
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The code unit of a \uXXXX escape at `at`, or nothing.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return hex4(text, at + 2);
}

constexpr std::size_t kEscapeLength = 6;  // \uXXXX

}  // namespace

Unreadable unreadable_tokens(std::string_view text) {
  Unreadable found;
  std::size_t numbers = 0;
  std::size_t strings = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      std::optional<LoneSurrogates> lone;
      // Any byte other than a backslash just advances; the closing quote is the first unescaped
      // one.
      for (++i; i < text.size() && text[i] != '"';) {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        const auto unit = unicode_escape(text, i);
        if (!unit) {
          i += 2;
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const auto next = unicode_escape(text, i + kEscapeLength);
          // A high surrogate followed at once by a low-surrogate escape is a valid pair, stepped
          // over as twelve bytes.
          if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
            i += 2 * kEscapeLength;
            continue;
          }
        }
        // Any other surrogate, a high one not followed by a low one or a low one alone, is lone;
        // the string's end position is set once, from its first lone escape.
        if (*unit >= 0xD800 && *unit <= 0xDFFF) {
          if (!lone) lone = LoneSurrogates{strings, i + kEscapeLength, {}};
          lone->escapes.push_back(i);
        }
        i += kEscapeLength;
      }
      // Steps past the closing quote; an unterminated string runs to the end of the text.
      ++i;
      if (lone) found.strings.push_back(std::move(*lone));
      ++strings;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t length = number_length(text.substr(i));
      // A "-" that starts no number ends the scan, and what was found so far is returned.
      if (length == 0) return found;
      const std::string_view number = text.substr(i, length);
      double value = 0;
      const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
      // Only numbers that are out of range and too large are recorded; too small ones are left to
      // the tokenizer.
      if (r.ec == std::errc::result_out_of_range && too_large(number)) {
        found.numbers.push_back({numbers, i, i + length});
      }
      ++numbers;
      i += length;
    } else {
      ++i;
    }
  }
  return found;
}

std::string patched(std::string_view text, const Unreadable& found) {
  std::string out(text);
  for (const auto& number : found.numbers) {
    // The number becomes "0" padded with spaces to its own length, so "1e400" becomes "0    ".
    out[number.start] = '0';
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(number.start) + 1,
              out.begin() + static_cast<std::ptrdiff_t>(number.end), ' ');
  }
  for (const auto& string : found.strings) {
    for (const std::size_t escape : string.escapes) out.replace(escape, kEscapeLength, "\\ufffd");
  }
  return out;
}

}  // namespace tarrow::strict_json::detail
