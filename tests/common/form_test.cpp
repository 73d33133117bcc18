/*
 * Checks the form encoder against fixed tables: letters, digits and *-._ pass unchanged, a space
 * becomes +, and every other byte, including multi-byte characters and NUL, becomes an uppercase
 * %XX escape. Pairs join as key=value with & in the given order.
 */
#include "common/form.hpp"

#include <gtest/gtest.h>

namespace tarrow {
namespace {

TEST(Form, EncodesAsTheUrlStandardSays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"azAZ09*-._", "azAZ09*-._"},
      {"a b", "a+b"},
      {"~!'()", "%7E%21%27%28%29"},
      {"&=+%/?#", "%26%3D%2B%25%2F%3F%23"},
      {"\n\t", "%0A%09"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "%C3%A9%F0%9F%98%80"},
      {std::string("\x00\xFF", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;

  std::string appended = "x=";
  form_urlencode_append(appended, "1 2");
  EXPECT_EQ(appended, "x=1+2");
}

TEST(Form, PairsKeepTheirOrder) {
  EXPECT_EQ(form_urlencode_pairs({}), "");
  EXPECT_EQ(form_urlencode_pairs({{"b", "2 3"}, {"a", ""}, {"k&", "v="}}), "b=2+3&a=&k%26=v%3D");
}

}  // namespace
}  // namespace tarrow
