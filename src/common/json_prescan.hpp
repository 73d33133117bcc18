// The strict JSON reader's pre-scan, internal to the reader (strict_json.cpp).
//
// Two kinds of token that are valid JSON but that the tokenizer refuses
// wherever they stand, ending the parse: a number beyond the floating-point
// range, and a string with an escaped lone surrogate (which no UTF-8 text can
// hold). So the text is read again with each such number written as a plain 0
// and each lone escape as \ufffd (padded or of the same length, so every
// position stays); the reader refuses the token where a member takes its
// value, and lets it pass inside a member that is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::strict_json::detail {

struct OutOfRange {
  std::size_t ordinal;  // among all the numbers of the text, counted from 0
  std::size_t start;
  std::size_t end;  // the position just after it
};

struct LoneSurrogates {
  std::size_t ordinal;               // among all the strings of the text, keys included
  std::size_t end;                   // the position just after the string's first lone escape
  std::vector<std::size_t> escapes;  // where each lone escape of it starts
};

struct Unreadable {
  std::vector<OutOfRange> numbers;
  std::vector<LoneSurrogates> strings;
  [[nodiscard]] bool empty() const { return numbers.empty() && strings.empty(); }
};

// Finds both kinds of token, in text order. Where the tokenizer would stop
// on a malformed text first, what is found past that point never matters.
Unreadable unreadable_tokens(std::string_view text);

// The text with every token of `found` replaced by one the tokenizer takes.
std::string patched(std::string_view text, const Unreadable& found);

}  // namespace tarrow::strict_json::detail
