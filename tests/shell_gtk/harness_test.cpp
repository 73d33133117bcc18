// The harness's own promises, where a broken one would show as a fault of
// the backend under test.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::shell::gtk_test {
namespace {

// A scenario may build more than one context: each keeps serving its own two
// files, and only those, whatever contexts come after it.
TEST(Harness, EachFixtureContextServesItsOwnPagesWhateverIsMadeAfterIt) {
  const Context first = fixture_context("first();");
  std::vector<Context> later;
  for (int i = 0; i < 8; ++i) later.push_back(fixture_context("later(" + std::to_string(i) + ");"));

  const std::vector<std::string_view> keys{"/index.html", "/scenario.js"};
  EXPECT_EQ(first.pages.keys(), keys);
  EXPECT_EQ(first.pages.get("/index.html"), std::optional<std::string>(kIndexHtml));
  EXPECT_EQ(first.pages.get("/scenario.js"), std::optional<std::string>("first();"));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(later[i].pages.keys(), keys) << i;
    EXPECT_EQ(later[i].pages.get("/scenario.js"), "later(" + std::to_string(i) + ");") << i;
  }
}

}  // namespace
}  // namespace tarrow::shell::gtk_test
