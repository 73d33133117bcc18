/*
 * Tests reading and writing BridgePayload, and the getters that read the latest payload and auth
 * code states. AcceptedPayload runs deserialize_bridge_payload on each text and compares the
 * result with an expected payload. RefusedPayload only checks that each text fails. The cases set
 * the reader's rules: an object or an array of five or six, exact 32-bit integers for act, and
 * duplicate keys refused. Unknown keys are skipped, and only whitespace may follow the value. The
 * remaining tests check the writer's byte-exact output and round trip, and that one getter copies
 * while the other takes.
 */
#include "bridge/bridge_payload.hpp"

#include <gtest/gtest.h>

#include "bridge_app.hpp"

namespace tarrow::bridge {
namespace {

// Fields in declaration order: character, act, selected cards, selected relics, reward choices,
// reward-screen flag.
BridgePayload ironclad() {
  return BridgePayload{"Ironclad", 2, {"Bash", "Strike"}, {"Anchor"}, {"Clothesline"}, true};
}

struct Accepted {
  const char* name;
  std::string text;
  BridgePayload expected;
  // Lets gtest print a failing case by its name instead of its bytes.
  friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }
};

class AcceptedPayload : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedPayload, Reads) {
  const auto read = deserialize_bridge_payload(GetParam().text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, GetParam().expected);
}

// The payload a text without rewardScreenActive must give: the flag reads as false.
BridgePayload without_reward_screen() {
  auto p = ironclad();
  p.reward_screen_active = false;
  return p;
}

// Unknown keys are skipped whatever they hold: nesting 5000 deep, numbers beyond double range, or
// lone surrogates. "Act" differs from "act" only in case, so it is unknown too. An array of five
// gives the flag false, and act may be exactly -2147483648.
INSTANTIATE_TEST_SUITE_P(
    Bridge, AcceptedPayload,
    ::testing::Values(
        Accepted{"Object", test::kPayloadBody, ironclad()},
        Accepted{
            "MissingRewardScreenIsFalse",
            R"({"character":"Ironclad","act":2,"selectedCards":["Bash","Strike"],"selectedRelics":["Anchor"],"rewardChoices":["Clothesline"]})",
            without_reward_screen()},
        Accepted{
            "UnknownKeysSkippedWhateverTheyHold",
            R"({"x":{"deep":[1,{"y":null}]},"character":"Ironclad","act":2,"selectedCards":["Bash","Strike"],"Act":"no",)"
            R"("selectedRelics":["Anchor"],"rewardChoices":["Clothesline"],"rewardScreenActive":true,"z":1.5})",
            ironclad()},
        Accepted{"UnknownKeyHoldingANumberBeyondTheFloatRange",
                 R"({"x":[1e400,-1e999],"character":"Ironclad","act":2,"selectedCards":["Bash","Strike"],)"
                 R"("selectedRelics":["Anchor"],"rewardChoices":["Clothesline"],"rewardScreenActive":true})",
                 ironclad()},
        Accepted{
            "UnknownKeysNestedDeepOrHoldingLoneSurrogates",
            R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') +
                R"(,"character":"Ironclad","act":2,"selectedCards":["Bash","Strike"],"y":["\udc00\ud800"],)"
                R"("selectedRelics":["Anchor"],"rewardChoices":["Clothesline"],"rewardScreenActive":true})",
            ironclad()},
        Accepted{"ArrayOfSix", R"(["Ironclad",2,["Bash","Strike"],["Anchor"],["Clothesline"],true])",
                 ironclad()},
        Accepted{"ArrayOfFive", R"(["Ironclad",2,["Bash","Strike"],["Anchor"],["Clothesline"]])",
                 without_reward_screen()},
        Accepted{"WhitespaceAndLineBreaksAround", " \t\r\n" + test::kPayloadBody + "\r\n \t", ironclad()},
        Accepted{
            "NegativeAndLimitsOfAct",
            R"({"character":"","act":-2147483648,"selectedCards":[],"selectedRelics":[],"rewardChoices":[]})",
            BridgePayload{"", -2147483648, {}, {}, {}, false}}),
    [](const auto& info) { return info.param.name; });

struct Refused {
  const char* name;
  std::string text;
  friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }
};

class RefusedPayload : public ::testing::TestWithParam<Refused> {};

// Only failure is checked, not the error text.
TEST_P(RefusedPayload, IsRefused) { EXPECT_FALSE(deserialize_bridge_payload(GetParam().text).has_value()); }

// All three lists empty, as the refused objects below need them.
constexpr const char* kLists = R"("selectedCards":[],"selectedRelics":[],"rewardChoices":[])";

// object(R"("character":"a","act":1)") gives
// {"character":"a","act":1,"selectedCards":[],"selectedRelics":[],"rewardChoices":[]}; a tail goes
// before the closing brace and must begin with its own comma.
std::string object(const std::string& head, const std::string& tail = "") {
  return "{" + head + "," + kLists + tail + "}";
}

// A missing flag reads as false, but an explicit null is refused. act must be an integer literal
// in 32-bit range, so 1e0 is refused though it equals 1. Lone surrogates are refused in fields
// that are read, though skipped in unknown keys (above). A byte-order mark, NUL, a second value or
// other trailing bytes are all refused.
INSTANTIATE_TEST_SUITE_P(
    Bridge, RefusedPayload,
    ::testing::Values(
        Refused{"Empty", ""}, Refused{"OnlyWhitespace", " \r\n"}, Refused{"String", R"("Ironclad")"},
        Refused{"Null", "null"}, Refused{"Number", "2"},
        Refused{"ByteOrderMark", "\xEF\xBB\xBF" + test::kPayloadBody},
        Refused{"RewardScreenNull", object(R"("character":"a","act":1)", R"(,"rewardScreenActive":null)")},
        Refused{"ActAboveInt32", object(R"("character":"a","act":2147483648)")},
        Refused{"ActBelowInt32", object(R"("character":"a","act":-2147483649)")},
        Refused{"ActWithFraction", object(R"("character":"a","act":1.5)")},
        Refused{"ActWithExponent", object(R"("character":"a","act":1e0)")},
        Refused{"ActAsString", object(R"("character":"a","act":"1")")},
        Refused{"DuplicateKeyEvenWithEqualValues", object(R"("character":"a","act":1,"act":1)")},
        Refused{"MissingCharacter", object(R"("act":1)")},
        Refused{"KeyInOtherLetterCase", object(R"("Character":"a","act":1)")},
        Refused{"ListWithNonString",
                R"({"character":"a","act":1,"selectedCards":[1],"selectedRelics":[],"rewardChoices":[]})"},
        Refused{"ArrayOfFour", R"(["a",1,[],[]])"}, Refused{"ArrayOfSeven", R"(["a",1,[],[],[],true,1])"},
        Refused{"SecondJsonObject", test::kPayloadBody + "{}"},
        Refused{"TrailingGarbage", test::kPayloadBody + " x"},
        Refused{"NulThenAnything", test::kPayloadBody + '\0' + R"({"act":"x"})"},
        Refused{"NulInAString", object(std::string(R"("character":"a)") + '\0' + R"(b","act":1)")},
        Refused{"ActBeyondTheFloatRange", object(R"("character":"a","act":1e400)")},
        Refused{"LoneSurrogateInCharacter", object(R"("character":"\ud800","act":1)")},
        Refused{
            "LoneSurrogateInAList",
            R"({"character":"a","act":1,"selectedCards":["\udfff"],"selectedRelics":[],"rewardChoices":[]})"}),
    [](const auto& info) { return info.param.name; });

TEST(BridgePayloadWriter, WritesTheCompactObjectInFieldOrder) {
  // The character holds a quote, a backslash, a newline, the control byte 0x01 and a non-ASCII
  // letter, to pin down how each is escaped.
  const BridgePayload payload{"Q\"\\\n\x01 é", -3, {}, {"a/b"}, {"x", ""}, false};
  EXPECT_EQ(
      bridge_payload_value(payload).dump(),
      "{\"character\":\"Q\\\"\\\\\\n\\u0001 é\",\"act\":-3,\"selectedCards\":[],\"selectedRelics\":[\"a/b\"],"
      "\"rewardChoices\":[\"x\",\"\"],\"rewardScreenActive\":false}");
  EXPECT_EQ(bridge_payload_value(ironclad()).dump(), test::kPayloadBody);
  // Reading the written text gives back an equal payload, so the writer's escapes are ones the
  // reader accepts.
  const auto back = deserialize_bridge_payload(bridge_payload_value(payload).dump());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, payload);
}

TEST(GetCurrentDeck, CopiesTheStoredPayloadAndLeavesIt) {
  LatestBridgePayloadState state;
  // Nothing stored gives nullopt.
  EXPECT_EQ(get_current_deck(state), std::nullopt);
  *state.lock() = ironclad();
  EXPECT_EQ(get_current_deck(state), ironclad());
  // A second call gives the same payload, so reading leaves it in place.
  EXPECT_EQ(get_current_deck(state), ironclad());
  test::poison(state);
  // After test::poison, nullopt comes back even though a payload is still stored.
  EXPECT_EQ(get_current_deck(state), std::nullopt);
}

TEST(GetLatestAuthCode, TakesTheCodeOutOnce) {
  LatestAuthCodeState state;
  EXPECT_EQ(get_latest_auth_code(state), std::nullopt);
  *state.lock() = "first";
  *state.lock() = "second";
  // The later write replaced the earlier one.
  EXPECT_EQ(get_latest_auth_code(state), "second");
  // The first read took the code out, so the second finds nothing.
  EXPECT_EQ(get_latest_auth_code(state), std::nullopt);
  // An empty code is a code, not its absence.
  *state.lock() = "";
  EXPECT_EQ(get_latest_auth_code(state), std::optional<std::string>(""));
}

TEST(GetLatestAuthCode, PoisonedLockGivesNothingAndTakesNothing) {
  LatestAuthCodeState state;
  *state.lock() = "kept";
  test::poison(state);
  EXPECT_EQ(get_latest_auth_code(state), std::nullopt);
  // The failed read left the stored code in place.
  EXPECT_EQ(*state.lock(), std::optional<std::string>("kept"));
}

}  // namespace
}  // namespace tarrow::bridge
