/*
 * Checks utf8_lossy and is_valid_utf8 against a table of byte strings. Each case gives an input
 * and its exact lossy output. The loop also ties validity to whether the lossy pass changed
 * anything, and checks that every lossy output is itself valid.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarrow {
namespace {

// Builds a std::string from the literal's full length minus its terminator, so embedded NULs
// survive: B("a\0b") is three bytes, where plain construction would stop after one.
#define B(literal) std::string(literal, sizeof(literal) - 1)
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Lossy {
  const char* what;
  std::string in;
  std::string out;
};

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const Lossy cases[] = {
      {"empty", "", ""},
      {"ascii with NUL", B("a\0b"), B("a\0b")},
      {"valid 2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + R + R + "b"},
      {"truncated 2-byte at end", "a\xC3", "a" + R},
      {"truncated 3-byte is one subpart",
       "\xE2\x82"
       "a",
       R + "a"},
      {"truncated 4-byte is one subpart",
       "\xF0\x9F\x98"
       "a",
       R + "a"},
      {"truncated 4-byte at end", "\xF0\x9F", R},
      {"overlong 2-byte lead", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 and FF leads", "\xF5\xFF", R + R},
      {"lead then ASCII",
       "\xC3"
       "A",
       R + "A"},
      {"lead then lead", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      // The WHATWG decoder's own example: one replacement per maximal subpart.
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.what;
    // A case counts as valid exactly when its expected output equals its input, so every valid row
    // must come back unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.what;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in))) << c.what;
  }
}

}  // namespace
}  // namespace tarrow
