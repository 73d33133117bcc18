/*
 * Checks that json_write::string appends a quoted, escaped JSON string after whatever the buffer
 * already holds, and that string_list appends a bracketed list. Each expected text is also
 * compared with nlohmann::json's dump of the same input.
 */
#include "common/json_write.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tarrow::json_write {
namespace {

TEST(JsonWrite, EscapesExactlyTheRequiredCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out = "<";
    json_write::string(out, text);
    EXPECT_EQ(out, "<" + expected);
    // The library's own writer agrees.
    EXPECT_EQ(expected, nlohmann::json(text).dump());
  }
  std::string list;
  json_write::string_list(list, {});
  json_write::string_list(list, {"a", "b\"", ""});
  EXPECT_EQ(list, R"([]["a","b\"",""])");
}

}  // namespace
}  // namespace tarrow::json_write
