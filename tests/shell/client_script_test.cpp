/*
 * Checks client_script. The generated script posts through whichever channel expression it is
 * given, embeds the label and token as escaped JavaScript string literals, and adds a click
 * listener only when its last argument is true.
 */
#include "shell/client_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarrow::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Any backend's pages get the same client: only the channel is the backend's.
TEST(ClientScript, PostsThroughTheBackendsChannelAndQuotesWhatItIsGiven) {
  const std::string script = client_script("window.chrome.bridge", "over\"lay</script>", "t\\1", false);
  EXPECT_THAT(script, HasSubstr("const channel = window.chrome.bridge;"));
  EXPECT_THAT(script, Not(HasSubstr("webkit")));
  EXPECT_THAT(script, HasSubstr(R"(label: "over\"lay</script>",)"));
  EXPECT_THAT(script, HasSubstr(R"(token: "t\\1",)"));
  EXPECT_THAT(script, Not(HasSubstr("@")));
  EXPECT_THAT(script, Not(HasSubstr("addEventListener(\"click\"")));
  EXPECT_THAT(client_script("c", "main", "t", true), HasSubstr("addEventListener(\"click\""));
}

}  // namespace
}  // namespace tarrow::shell
