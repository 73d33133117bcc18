/*
 * Checks how snapshot text is read and written. deserialize_live_deck_payload and
 * deserialize_live_deck_error_payload turn JSON into LiveDeckPayload or LiveDeckErrorPayload, or
 * into an error text. serialize_live_deck_payload and live_deck_payload_value write a payload
 * back. Cases start from the member table full_members, which small helpers copy, drop from,
 * replace in or append to before joining it into an object or a positional array; full_payload is
 * the value the unchanged table reads as. Refused texts are matched by part of the error, accepted
 * ones by the whole value, and every written text must read back equal.
 */
#include "live_reader/snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tarrow::live_reader {
namespace {

// A full snapshot as (key, raw JSON value) members, so that cases can drop,
// replace, repeat or add members.
using Members = std::vector<std::pair<std::string, std::string>>;

// Twelve members in the order the 12-element array form is accepted in; character, shopCards and
// mode are the optional ones.
Members full_members() {
  return {
      {"ok", "true"},
      {"source", R"("memory")"},
      {"processId", "4242"},
      {"character", R"("Ironclad")"},
      {"cardCount", "3"},
      {"relicCount", "1"},
      {"rewardCardCount", "2"},
      {"deck", R"(["Strike","Strike","Bash"])"},
      {"relics", R"(["Burning Blood"])"},
      {"rewardCards", R"(["Inflame","Anger"])"},
      {"shopCards", R"(["Offering"])"},
      {"mode", R"("merchant")"},
  };
}

LiveDeckPayload full_payload() {
  LiveDeckPayload p;
  p.ok = true;
  p.source = "memory";
  p.process_id = 4242;
  p.character = "Ironclad";
  p.card_count = 3;
  p.relic_count = 1;
  p.reward_card_count = 2;
  p.deck = {"Strike", "Strike", "Bash"};
  p.relics = {"Burning Blood"};
  p.reward_cards = {"Inflame", "Anger"};
  p.shop_cards = {"Offering"};
  p.mode = "merchant";
  return p;
}

// A comma goes in once out holds more than the opening brace, i.e. before every member but the
// first. Values are pasted raw, so cases can insert broken JSON.
std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// Removes every member with that key, duplicates included; an absent key leaves the table
// unchanged.
Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& member) { return member.first == key; });
  return m;
}

// Replaces the value in place, keeping the member's position; an absent key adds nothing, which is
// what plus is for.
Members with(Members m, const std::string& key, const std::string& value) {
  for (auto& member : m) {
    if (member.first == key) member.second = value;
  }
  return m;
}

// Appends even when the key already exists, which is how the duplicate-key cases are built.
Members plus(Members m, const std::string& key, const std::string& value) {
  m.emplace_back(key, value);
  return m;
}

// The array form: the values of the first `count` members in table order.
std::string array(const Members& members, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    // Slots past the table end are filled with "extra" strings, so count 13 gives one element
    // beyond the twelve members.
    out += i < members.size() ? members[i].second : R"("extra")";
  }
  return out + "]";
}

TEST(LiveDeckPayloadRead, EachRequiredKeyIsRefusedWhenMissing) {
  // The nine keys whose absence refuses a snapshot; character, shopCards and mode may be left out.
  for (const std::string key : {"ok", "source", "processId", "cardCount", "relicCount", "rewardCardCount",
                                "deck", "relics", "rewardCards"}) {
    auto r = deserialize_live_deck_payload(object(without(full_members(), key)));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error(), "missing field `" + key + "`");
  }
  // With several missing, the first in table order is named.
  auto r = deserialize_live_deck_payload(object(without(without(full_members(), "relics"), "cardCount")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "missing field `cardCount`");
}

// expect edits a copy of full_payload into the value the text must read as; a lambda that does
// nothing means the text reads exactly as full_payload.
struct Accepted {
  const char* name;
  std::string text;
  std::function<void(LiveDeckPayload&)> expect;  // applied to full_payload()
};

TEST(LiveDeckPayloadRead, AcceptedTexts) {
  const Accepted cases[] = {
      {"full object", object(full_members()), [](LiveDeckPayload&) {}},
      {"optional keys missing",
       object(without(without(without(full_members(), "shopCards"), "character"), "mode")),
       [](LiveDeckPayload& p) {
         // A missing optional list reads as empty, and a missing optional text reads as no value.
         p.shop_cards.clear();
         p.character.reset();
         p.mode.reset();
       }},
      {"ok false is still a payload", object(with(full_members(), "ok", "false")),
       [](LiveDeckPayload& p) { p.ok = false; }},
      {"processId -1", object(with(full_members(), "processId", "-1")),
       [](LiveDeckPayload& p) { p.process_id = -1; }},
      {"processId at both ends of the range",
       object(with(with(full_members(), "processId", "-9223372036854775808"), "cardCount",
                   "18446744073709551615")),
       [](LiveDeckPayload& p) {
         // Both ends of the 64-bit ranges, written as -9223372036854775808 and
         // 18446744073709551615 in the text, read without loss.
         p.process_id = std::numeric_limits<std::int64_t>::min();
         p.card_count = std::numeric_limits<std::uint64_t>::max();
       }},
      {"null options are absent", object(with(with(full_members(), "character", "null"), "mode", "null")),
       [](LiveDeckPayload& p) {
         // A null option reads the same as an absent one, while an empty string stays a value.
         p.character.reset();
         p.mode.reset();
       }},
      {"empty character stays a text", object(with(full_members(), "character", R"("")")),
       [](LiveDeckPayload& p) { p.character = ""; }},
      {"empty lists", object(with(with(full_members(), "deck", "[]"), "relics", "[ ]")),
       [](LiveDeckPayload& p) {
         // "[ ]" with a space inside reads as empty, just like "[]".
         p.deck.clear();
         p.relics.clear();
       }},
      {"unknown keys of any kind are skipped",
       object(plus(plus(plus(full_members(), "extra", R"({"deck":[1,{"x":null}],"ok":"no"})"), "n", "1.5e3"),
                   "Deck", "null")),
       [](LiveDeckPayload&) {}},
      {"unknown keys nested deep or holding lone surrogates",
       object(plus(plus(full_members(), "x", std::string(5000, '[') + std::string(5000, ']')), "y",
                   R"({"\udc00":"\ud800"})")),
       [](LiveDeckPayload&) {}},
      {"members in another order, whitespace around",
       " \t\r\n{\"mode\":\"merchant\", \"ok\" : true,\n" +
           object(without(without(full_members(), "mode"), "ok")).substr(1) + " \n",
       [](LiveDeckPayload&) {}},
      {"escaped key and text",
       object(with(plus(without(full_members(), "source"), "sour\\u0063e", R"("a\"b")"), "deck",
                   R"(["\u00e9\ud83d\ude00"])")),
       [](LiveDeckPayload& p) {
         // The escaped key still matches source: the plain source member was removed, yet no
         // missing-field error comes. The escaped quote in the value arrives as a bare quote.
         p.source = "a\"b";
         p.deck = {"\xc3\xa9\xf0\x9f\x98\x80"};
       }},
      {"12-element array", array(full_members(), 12), [](LiveDeckPayload&) {}},
      {"12-element array with null options",
       array(with(with(full_members(), "character", "null"), "mode", "null"), 12),
       [](LiveDeckPayload& p) {
         p.character.reset();
         p.mode.reset();
       }},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh full_payload, so one case's changes never carry into the next.
    auto expected = full_payload();
    c.expect(expected);
    auto r = deserialize_live_deck_payload(c.text);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error() << "\n" << c.text;
    EXPECT_EQ(*r, expected) << c.name;
  }
}

// error is matched as a substring, so an empty one only checks that the text is refused.
struct Refused {
  const char* name;
  std::string text;
  std::string error;  // a part of the reader's message that names the cause
};

TEST(LiveDeckPayloadRead, RefusedTexts) {
  // Numbers must fit the field's type exactly: no sign on counts, and no fraction, exponent or
  // quotes even for whole values. Duplicate keys are refused even with an equal value or null.
  // Text after the value, a NUL, and bytes before the opening brace all end the read with an
  // error.
  const Refused cases[] = {
      {"negative count", object(with(full_members(), "cardCount", "-1")), "integer `-1`, expected u64"},
      {"processId 2^63", object(with(full_members(), "processId", "9223372036854775808")),
       "integer `9223372036854775808`, expected i64"},
      {"count 2^64", object(with(full_members(), "relicCount", "18446744073709551616")), "expected u64"},
      {"count with a fraction", object(with(full_members(), "cardCount", "3.0")),
       "invalid type: floating point `3.0`, expected u64"},
      {"count with an exponent", object(with(full_members(), "rewardCardCount", "1e2")), "expected u64"},
      {"count as a string", object(with(full_members(), "cardCount", R"("3")")), "expected u64"},
      {"ok as a number", object(with(full_members(), "ok", "1")),
       "invalid type: integer `1`, expected a boolean"},
      {"source null", object(with(full_members(), "source", "null")),
       "invalid type: null, expected a string"},
      {"character a number", object(with(full_members(), "character", "5")),
       "invalid type: integer `5`, expected a string"},
      {"list null", object(with(full_members(), "deck", "null")), "invalid type: null, expected a sequence"},
      {"null in a list", object(with(full_members(), "relics", R"(["Anchor",null])")),
       "invalid type: null, expected a string"},
      {"number in a list", object(with(full_members(), "deck", "[1]")), "expected a string"},
      {"nested list", object(with(full_members(), "rewardCards", R"([["Anger"]])")), "expected a string"},
      {"lone surrogate in a card", object(with(full_members(), "deck", R"(["Strike\ud800"])")),
       "lone surrogate in hex escape"},
      {"duplicate key with the same value",
       object(plus(full_members(), "deck", R"(["Strike","Strike","Bash"])")), "duplicate field `deck`"},
      {"duplicate optional key", object(plus(full_members(), "mode", "null")), "duplicate field `mode`"},
      {"second JSON value after it", object(full_members()) + object(full_members()), "trailing characters"},
      {"character after it", object(full_members()) + " x", "trailing characters"},
      {"NUL byte and anything after it", object(full_members()) + '\0' + R"({"ok":false})", "NUL byte found"},
      {"count beyond the float range", object(with(full_members(), "cardCount", "1e400")),
       "number out of range"},
      {"string instead of an object", R"("snapshot")", "expected struct LiveDeckPayload"},
      {"null instead of an object", "null", "expected struct LiveDeckPayload"},
      {"empty text", "", "EOF"},
      {"whitespace only", " \r\n", "EOF"},
      {"byte-order mark", "\xEF\xBB\xBF" + object(full_members()), "expected value"},
      {"cut short", object(full_members()).substr(0, 40), "EOF"},
      {"unknown key holding bad JSON", object(plus(full_members(), "x", "[1,]")), ""},
      {"11-element array", array(full_members(), 11),
       "invalid length 11, expected struct LiveDeckPayload with 12 elements"},
      {"10-element array", array(full_members(), 10),
       "invalid length 11, expected struct LiveDeckPayload with 12 elements"},
      {"3-element array", array(full_members(), 3),
       "invalid length 3, expected struct LiveDeckPayload with 12 elements"},
      {"13-element array", array(full_members(), 13), "invalid length"},
      {"array with a wrong kind", array(with(full_members(), "processId", R"("4242")"), 12), "expected i64"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_live_deck_payload(c.text);
    ASSERT_FALSE(r.has_value()) << c.name << " was accepted:\n" << c.text;
    // Only the part of the reader's message that names the cause is compared, not the position
    // details around it.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(LiveDeckErrorPayloadRead, AcceptsOkWithOrWithoutError) {
  // The error reader needs only ok. error may be absent, null or empty, members may come in any
  // order, unknown keys are skipped, and the array form is exactly [ok, error].
  const std::pair<std::string, LiveDeckErrorPayload> cases[] = {
      {R"({"ok":false,"error":"Slay the Spire 2 is not running"})",
       {false, "Slay the Spire 2 is not running"}},
      {R"({"ok":true})", {true, std::nullopt}},
      {R"({"ok":false,"error":null})", {false, std::nullopt}},
      {R"({"error":"","ok":false})", {false, ""}},
      // A full snapshot reads as an error reply: the other keys are skipped.
      {object(with(full_members(), "ok", "false")), {false, std::nullopt}},
      {R"([false,"no run"])", {false, "no run"}},
      {R"([true,null])", {true, std::nullopt}},
  };
  for (const auto& [text, expected] : cases) {
    auto r = deserialize_live_deck_error_payload(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
}

TEST(LiveDeckErrorPayloadRead, RefusesWhatTheSnapshotReaderRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"no run"})", "missing field `ok`"},
      {R"({"ok":false,"ok":false})", "duplicate field `ok`"},
      {R"({"ok":"false"})", "expected a boolean"},
      {R"({"ok":false,"error":5})", "expected a string"},
      {R"([false])", "invalid length 1, expected struct LiveDeckErrorPayload with 2 elements"},
      {R"([])", "invalid length 0, expected struct LiveDeckErrorPayload with 2 elements"},
      {R"([false,null,1])", "invalid length"},
      {R"({"ok":false} {"ok":false})", "trailing characters"},
      {R"(false)", "expected struct LiveDeckErrorPayload"},
      {" ", "EOF"},
      {std::string(R"({"ok":false})") + '\0' + R"({"ok":true})", "NUL byte found at line 1 column 13"},
  };
  for (const auto& [text, error] : cases) {
    auto r = deserialize_live_deck_error_payload(text);
    ASSERT_FALSE(r.has_value()) << text << " was accepted";
    EXPECT_NE(r.error().find(error), std::string::npos) << text << ": " << r.error();
  }
}

TEST(LiveDeckPayloadWrite, WritesAllTwelveKeysCompactlyInOrder) {
  // All twelve keys in the member-table order, with no spaces between tokens.
  EXPECT_EQ(
      serialize_live_deck_payload(full_payload()),
      R"({"ok":true,"source":"memory","processId":4242,"character":"Ironclad","cardCount":3,)"
      R"("relicCount":1,"rewardCardCount":2,"deck":["Strike","Strike","Bash"],"relics":["Burning Blood"],)"
      R"("rewardCards":["Inflame","Anger"],"shopCards":["Offering"],"mode":"merchant"})");

  // Absent options are null, empty lists two brackets; the reader's defaults
  // show up written in full.
  auto read = deserialize_live_deck_payload(
      R"({"ok":false,"source":"","processId":-1,"cardCount":0,"relicCount":0,"rewardCardCount":0,)"
      R"("deck":[],"relics":[],"rewardCards":[]})");
  ASSERT_TRUE(read.has_value()) << read.error();
  // Options missing from the input are written as null and shopCards as [], so nine keys read in
  // become twelve written out.
  EXPECT_EQ(serialize_live_deck_payload(*read),
            R"({"ok":false,"source":"","processId":-1,"character":null,"cardCount":0,"relicCount":0,)"
            R"("rewardCardCount":0,"deck":[],"relics":[],"rewardCards":[],"shopCards":[],"mode":null})");
}

TEST(LiveDeckPayloadWrite, AppendsToTheBuffer) {
  // The two-argument form appends to the buffer rather than replacing its contents.
  std::string out = "prefix:";
  serialize_live_deck_payload(full_payload(), out);
  EXPECT_EQ(out, "prefix:" + serialize_live_deck_payload(full_payload()));
}

TEST(LiveDeckPayloadWrite, EscapesOnlyWhatJsonRequires) {
  LiveDeckPayload p;
  p.source = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + '\0' + "end";
  p.character = "\xc3\x89lodie \xf0\x9f\x83\x8f";  // non-ASCII stays raw UTF-8
  // An empty card and a multibyte sequence are written exactly as given.
  p.deck = {"a\"", "", "\xe2\x80\xa8"};
  std::string out = serialize_live_deck_payload(p);
  EXPECT_NE(out.find(R"("source":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                     "\x7f"
                     R"(\u0000end")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"character\":\"\xc3\x89lodie \xf0\x9f\x83\x8f\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"deck\":[\"a\\\"\",\"\",\"\xe2\x80\xa8\"]"), std::string::npos) << out;
}

// The full one, the defaults, and numbers and texts at their extremes.
std::vector<LiveDeckPayload> written_payloads() {
  // Besides the full payload, a default-constructed one checks how untouched fields are written
  // and read back.
  std::vector<LiveDeckPayload> payloads{full_payload(), LiveDeckPayload{}};
  auto extremes = full_payload();
  extremes.process_id = std::numeric_limits<std::int64_t>::min();
  extremes.card_count = std::numeric_limits<std::uint64_t>::max();
  extremes.character = "";
  extremes.mode.reset();
  // The length 7 is passed so the leading NUL is kept; a plain char pointer would stop at it.
  extremes.source = std::string("\x00\x1f\"\\\xe2\x82\xac", 7);
  // Repeated cards, an empty card and a newline check that the list comes back in order with its
  // duplicates.
  extremes.deck = {"Strike", "Strike", "Strike", "", "\n"};
  payloads.push_back(extremes);
  return payloads;
}

TEST(LiveDeckPayloadWrite, TheReaderAcceptsEveryWrittenText) {
  for (const auto& p : written_payloads()) {
    const std::string text = serialize_live_deck_payload(p);
    auto back = deserialize_live_deck_payload(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, p) << text;
  }
}

// A command answers with the value; the bridge writes the text. Both come out
// as the same bytes.
TEST(LiveDeckPayloadWrite, TheValueDumpsToTheWrittenText) {
  for (const auto& p : written_payloads()) {
    // The value form and the text writer must agree byte for byte on every payload above,
    // including escapes and key order.
    EXPECT_EQ(live_deck_payload_value(p).dump(), serialize_live_deck_payload(p));
  }
}

}  // namespace
}  // namespace tarrow::live_reader
