/*
 * Tests strict_json::read, which fills a struct from JSON text using a constexpr Schema of Field
 * entries. Each entry names a key, a member pointer and, optionally, what to do when the key is
 * missing. The text may be an object keyed by name or an array taken in table order. Unknown
 * members are skipped whatever they hold. Fields that are read are checked strictly for kind,
 * integer range, duplicates, trailing text, NUL bytes and lone surrogates, and every refusal comes
 * back as an error text with fixed wording. describe names a value's kind for those texts, and a
 * last test writes with json_write and reads the result back.
 */
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/json_write.hpp"

namespace tarrow::strict_json {
namespace {

// Every kind and every missing-policy, with a default list followed by an
// optional text at the end, as the reader snapshot has it.
struct Sample {
  bool flag = false;
  std::string name;
  // Marked Absent in kSampleFields, so either a missing key or a null leaves it empty.
  std::optional<std::string> note;
  std::int32_t small = 0;
  std::int64_t big = 0;
  std::uint64_t count = 0;
  std::vector<std::string> items;
  std::vector<std::string> extra{"preset"};  // its own default, kept when missing
  std::optional<std::string> mode;
};

// Fields with no policy are required, and a missing key refuses the text. This order is both the
// position order of the array form and the order in which missing keys are reported.
constexpr std::array<Field<Sample>, 9> kSampleFields{{
    {"flag", &Sample::flag},
    {"name", &Sample::name},
    {"note", &Sample::note, Missing::Absent},
    {"small", &Sample::small},
    {"big", &Sample::big},
    {"count", &Sample::count},
    {"items", &Sample::items},
    {"extra", &Sample::extra, Missing::Default},
    {"mode", &Sample::mode, Missing::Absent},
}};
// The name given here appears in refusals such as "expected struct Sample".
constexpr Schema<Sample> kSample{"Sample", kSampleFields};

// A default at the very end, as the bridge payload has it.
struct Tail {
  std::string text;
  bool on = false;
};
// Its only Default field is last, so the array form may stop after text: ["t"] reads with on left
// false, while [] still refuses.
constexpr std::array<Field<Tail>, 2> kTailFields{{
    {"text", &Tail::text},
    {"on", &Tail::on, Missing::Default},
}};
constexpr Schema<Tail> kTail{"Tail", kTailFields};

// Values sit at the edges: big lies beyond the i32 range, count is the u64 maximum, items repeats
// an entry, and extra is an empty list that replaces its preset.
constexpr std::string_view kFullObject =
    R"({"flag":true,"name":"n","note":"x","small":-5,"big":-9000000000,"count":18446744073709551615,)"
    R"("items":["a","b","a"],"extra":[],"mode":"merchant"})";

TEST(StrictJson, ReadsEveryKindFromTheObjectForm) {
  const auto r = read(kFullObject, kSample);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->note, "x");
  EXPECT_EQ(r->small, -5);
  EXPECT_EQ(r->big, -9000000000);
  EXPECT_EQ(r->count, 18446744073709551615ULL);
  EXPECT_EQ(r->items, (std::vector<std::string>{"a", "b", "a"}));
  // An empty list given in the text replaces the preset rather than falling back to it.
  EXPECT_TRUE(r->extra.empty());
  EXPECT_EQ(r->mode, "merchant");
}

TEST(StrictJson, ObjectFormMissingKeysTakeTheirPolicy) {
  // The keys come in any order, and the spaces around the object are accepted as whitespace.
  const auto r = read(R"( {"count":0,"big":1,"small":2,"items":[],"name":"","flag":false} )", kSample);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->note.has_value());
  EXPECT_FALSE(r->mode.has_value());
  EXPECT_EQ(r->extra, std::vector<std::string>{"preset"});
  EXPECT_EQ(r->name, "");

  // An explicit null counts as missing for the Absent fields, and note2 is an unknown key, so it
  // is skipped.
  const auto nulls = read(
      R"({"flag":true,"name":"","note":null,"small":0,"big":0,"count":0,"items":[],"mode":null,"note2":1})",
      kSample);
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->note.has_value());
  EXPECT_FALSE(nulls->mode.has_value());
}

TEST(StrictJson, ArrayFormTakesPositionsInTableOrder) {
  // Positions follow kSampleFields: null fills note, ["s"] fills extra and "m" fills mode. A
  // Default field in the array form still takes the value at its position when one is there.
  const auto r = read(R"([true,"n",null,1,2,3,["a"],["s"],"m"])", kSample);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->flag);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->small, 1);
  EXPECT_EQ(r->big, 2);
  EXPECT_EQ(r->count, 3U);
  EXPECT_EQ(r->items, std::vector<std::string>{"a"});
  EXPECT_EQ(r->extra, std::vector<std::string>{"s"});
  EXPECT_EQ(r->mode, "m");

  const auto tail = read(R"(["t"])", kTail);
  ASSERT_TRUE(tail.has_value()) << tail.error();
  EXPECT_EQ(tail->text, "t");
  EXPECT_FALSE(tail->on);
  const auto tail_on = read(R"(["t",true])", kTail);
  ASSERT_TRUE(tail_on.has_value()) << tail_on.error();
  EXPECT_TRUE(tail_on->on);
}

// Pairs a text to read with the exact error it must give.
struct Refusal {
  std::string_view text;
  std::string_view error;
};

// gtest calls this to show a failing parameter as its input text.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.text; }

class SampleRefusals : public ::testing::TestWithParam<Refusal> {};

// The error is compared whole, so the wording, line and column of each case are all part of what
// is tested.
TEST_P(SampleRefusals, RefusesWithTheReadersText) {
  const auto r = read(GetParam().text, kSample);
  ASSERT_FALSE(r.has_value()) << "accepted: " << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().error) << GetParam().text;
}

// The required fields of kSample, for texts that differ in one member only.
// A literal that may hold NUL bytes, whole.
#define S(literal) std::string_view(literal, sizeof(literal) - 1)

// Expands to every member kSample requires except count, so a case adds count or leaves it out;
// "{" REQUIRED_BUT("}") lacks only count.
#define REQUIRED_BUT(x) R"("flag":true,"name":"n","small":0,"big":0,"items":[])" x

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRefusals,
    ::testing::Values(
        // Missing keys in table order, whatever order the text has.
        Refusal{R"({"name":"n","small":0,"big":0,"items":[]})", "missing field `flag`"},
        Refusal{R"({"items":[],"flag":true,"name":"n","small":0})", "missing field `big`"},
        Refusal{"{" REQUIRED_BUT("}"), "missing field `count`"},
        // A repeated key refuses before its value is read (the second value is broken).
        Refusal{R"({"name":"a","name":)", "duplicate field `name`"},
        Refusal{R"({"items":[],"items":[]})", "duplicate field `items`"},
        // Kinds.
        Refusal{R"({"flag":null})", "invalid type: null, expected a boolean"},
        Refusal{R"({"flag":"true"})", R"(invalid type: string "true", expected a boolean)"},
        Refusal{R"({"name":5})", "invalid type: integer `5`, expected a string"},
        Refusal{R"({"name":null})", "invalid type: null, expected a string"},
        Refusal{R"({"note":false})", "invalid type: boolean `false`, expected a string"},
        Refusal{R"({"note":{}})", "invalid type: map, expected a string"},
        Refusal{R"({"items":null})", "invalid type: null, expected a sequence"},
        Refusal{R"({"items":"a"})", R"(invalid type: string "a", expected a sequence)"},
        Refusal{R"({"items":["a",null]})", "invalid type: null, expected a string"},
        Refusal{R"({"items":["a",["b"]]})", "invalid type: sequence, expected a string"},
        Refusal{R"({"extra":[1]})", "invalid type: integer `1`, expected a string"},
        Refusal{R"({"extra":null})", "invalid type: null, expected a sequence"},
        Refusal{R"("x")", R"(invalid type: string "x", expected struct Sample)"},
        Refusal{"5", "invalid type: integer `5`, expected struct Sample"},
        Refusal{"null", "invalid type: null, expected struct Sample"},
        // Integers: fraction, exponent, range.
        Refusal{R"({"count":3.0})", "invalid type: floating point `3.0`, expected u64"},
        Refusal{R"({"count":1e2})", "invalid type: floating point `100.0`, expected u64"},
        Refusal{R"({"small":1.5})", "invalid type: floating point `1.5`, expected i32"},
        Refusal{R"({"count":"3"})", R"(invalid type: string "3", expected u64)"},
        Refusal{R"({"count":-1})", "invalid value: integer `-1`, expected u64"},
        Refusal{R"({"count":18446744073709551616})",
                "invalid value: integer `18446744073709551616`, expected u64"},
        Refusal{R"({"big":9223372036854775808})",
                "invalid value: integer `9223372036854775808`, expected i64"},
        Refusal{R"({"big":-9223372036854775809})",
                "invalid value: integer `-9223372036854775809`, expected i64"},
        Refusal{R"({"small":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        Refusal{R"({"small":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        // Array form lengths: a default position is passed over, an optional
        // text's is not; extra elements are refused.
        Refusal{"[]", "invalid length 0, expected struct Sample with 9 elements"},
        Refusal{R"([true,"n",null,1,2,3,["a"]])", "invalid length 8, expected struct Sample with 9 elements"},
        Refusal{R"([true,"n",null,1,2,3,["a"],[]])",
                "invalid length 8, expected struct Sample with 9 elements"},
        Refusal{R"([true,"n"])", "invalid length 2, expected struct Sample with 9 elements"},
        Refusal{R"([true,"n",null,1,2,3,["a"],[],null,{"x":[1]},2])",
                "invalid length 11, expected fewer elements in array"},
        Refusal{R"([true,"n",3])", "invalid type: integer `3`, expected a string"},
        // Whitespace, byte-order mark, trailing text.
        Refusal{"", "EOF while parsing a value at line 1 column 0"},
        Refusal{" \t\r\n", "EOF while parsing a value at line 2 column 0"},
        Refusal{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Refusal{"\f{}", "expected value at line 1 column 1"},
        Refusal{"{" REQUIRED_BUT(R"(,"count":1} x)"), "trailing characters at line 1 column 65"},
        Refusal{"{" REQUIRED_BUT(R"(,"count":1}{})"), "trailing characters at line 1 column 64"},
        Refusal{R"({"flag":true)", "EOF while parsing an object at line 1 column 12"},
        Refusal{R"({"items":["a")", "EOF while parsing a list at line 1 column 13"},
        Refusal{R"({"name":"abc)", "EOF while parsing a string at line 1 column 12"},
        Refusal{R"({"flag":tru})", "expected value at line 1 column 12"},
        Refusal{"{\"name\":\"a\xFF\"}", "invalid unicode code point at line 1 column 11"},
        // A raw NUL byte, after a whole valid text, inside a string, or in a
        // member that would be skipped.
        Refusal{S("{" REQUIRED_BUT(",\"count\":1}\0{\"trailing\":1}")), "NUL byte found at line 1 column 64"},
        Refusal{S("{" REQUIRED_BUT(",\"count\":1}\n\0")), "NUL byte found at line 2 column 1"},
        Refusal{S("{\"name\":\"a\0b\"}"), "NUL byte found at line 1 column 11"},
        Refusal{S("{\"x\":\"\0\"," REQUIRED_BUT(",\"count\":1}")), "NUL byte found at line 1 column 7"},
        // Numbers beyond the floating-point range where a field takes them.
        Refusal{"{\"count\":1e400}", "number out of range at line 1 column 14"},
        Refusal{"{\"small\":-1e400}", "number out of range at line 1 column 15"},
        Refusal{"{\"name\":1e400}", "number out of range at line 1 column 13"},
        Refusal{"{\"items\":[1e400]}", "number out of range at line 1 column 15"},
        Refusal{"[true,\"n\",null,1e400]", "number out of range at line 1 column 20"},
        Refusal{"1e400", "number out of range at line 1 column 5"}));

// Space, tab, CR and LF are accepted on both sides, unlike the form feed and byte-order mark
// refused above.
TEST(StrictJson, WhitespaceAroundTheValueIsAccepted) {
  const std::string text = std::string(" \t\r\n") + std::string(kFullObject) + "\n \t\r";
  EXPECT_TRUE(read(text, kSample).has_value());
}

// On the Tail schema, [] is still too short despite the default, a third element is refused, and a
// null at the Default position is a kind error rather than a missing value.
TEST(StrictJson, TailArrayLengths) {
  EXPECT_EQ(read("[]", kTail).error(), "invalid length 0, expected struct Tail with 2 elements");
  EXPECT_EQ(read(R"(["t",true,1])", kTail).error(), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(R"(["t",null])", kTail).error(), "invalid type: null, expected a boolean");
}

// The skipped zz value holds its own flag key. The repeated zz key is not refused as a duplicate,
// since it names no field. Key matching is case-sensitive, so Flag is skipped along with the empty
// key.
TEST(StrictJson, UnknownMembersAreSkippedWhateverTheyHold) {
  const std::string text =
      R"({"zz":{"flag":false,"deep":[[{"a":[1,2.5e3,-0,null,true,"\u00e9\ud83d\ude00"]}]]},"flag":true,)"
      R"("zz":[],"name":"n","small":0,"big":0,"count":0,"items":["\"q\""],"":null,"Flag":"ignored"})";
  const auto r = read(text, kSample);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->flag);  // the nested "flag" belongs to the skipped value
  EXPECT_EQ(r->items, std::vector<std::string>{"\"q\""});
}

// Numbers outside the double range are refused only where a field reads them. In a skipped member
// any such number is read past, including 400 nines or 1e-400.
TEST(StrictJson, NumbersBeyondTheRangePassInSkippedMembers) {
  const std::vector<std::string> skipped = {
      "1e400",  "-1e400", "1E+400", "123456789.5e9999", "[1e400,{\"a\":-2e400}]", std::string(400, '9'),
      "1e-400",
  };
  for (const auto& number : skipped) {
    // count comes after the skipped numbers, so reading 7 shows that parsing went on past them.
    const std::string text = "{\"x\":" + number + "," REQUIRED_BUT(",\"count\":7,\"zz\":[\"1e400\",1e400]}");
    const auto r = read(text, kSample);
    ASSERT_TRUE(r.has_value()) << number << ": " << r.error();
    EXPECT_EQ(r->count, 7u) << number;
  }
  // Past the last position of the array form too; a string that looks like
  // such a number is no number.
  const auto tail = read(R"(["t",true,1e400])", kTail);
  // The 1e400 sits past Tail's two positions, so the refusal is about length, not range.
  EXPECT_EQ(tail.error(), "invalid length 3, expected fewer elements in array");
  const auto text = read(R"({"text":"1e400","x":[1e400]})", kTail);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->text, "1e400");
}

TEST(StrictJson, KeysAreMatchedAfterUnescaping) {
  const auto r =
      read(R"({"fl\u0061g":true,"name":"\u00e9\n","small":0,"big":0,"count":0,"items":[]})", kSample);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->name, "\xC3\xA9\n");
}

// A skipped member is read and dropped whatever valid JSON it is, nested to
// any depth; the members that are read hold no containers below their lists.
TEST(StrictJson, SkippedMembersNestToAnyDepth) {
  // Builds depth opening brackets followed by as many closing ones; closed(2) is [[]].
  const auto closed = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  // Each pass opens a map and a list inside it, so 50000 passes nest 100000 containers of
  // alternating kinds.
  for (int i = 0; i < 50000; ++i) objects += "{\"\":[";
  for (int i = 0; i < 50000; ++i) objects += "]}";
  // Each deep value is read past both as an unknown member and past Tail's last array position.
  for (const std::string& deep : {closed(129), closed(100000), objects}) {
    const auto member = read("{\"x\":" + deep + "," REQUIRED_BUT(",\"count\":7}"), kSample);
    ASSERT_TRUE(member.has_value()) << member.error();
    EXPECT_EQ(member->count, 7u);
    // Past the last position of the array form.
    const auto element = read(R"(["t",true,)" + deep + "]", kTail);
    EXPECT_EQ(element.error(), "invalid length 3, expected fewer elements in array");
  }

  // Never closed: the end of the text is met inside the innermost container.
  const std::string open_arrays = "{\"x\":" + std::string(100000, '[');
  EXPECT_EQ(read(open_arrays, kSample).error(),
            "EOF while parsing a list at line 1 column " + std::to_string(open_arrays.size()));
  std::string open_objects = "{\"x\":[";
  // Each pass opens a map, a list, a map and the key a, so the innermost open container is a map
  // waiting for a value, and the error speaks of an object.
  for (int i = 0; i < 50000; ++i) open_objects += "{\"\":[{\"a\":";
  EXPECT_EQ(read(open_objects, kSample).error(),
            "EOF while parsing an object at line 1 column " + std::to_string(open_objects.size()));

  // A list that is read takes strings only: the first nested container
  // refuses it, however deep the nesting goes on.
  const auto list = read("{\"items\":[" + closed(100000) + "]}", kSample);
  EXPECT_EQ(list.error(), "invalid type: sequence, expected a string");
}

// JSON lets a string hold an escaped lone surrogate, which no UTF-8 text can
// carry. Inside a skipped member it is dropped with the rest; in a value that
// is read it refuses the text.
TEST(StrictJson, EscapedLoneSurrogatesPassOnlyInsideSkippedMembers) {
  // These hold unpaired high or low surrogate escapes, a pair in the wrong order, or a lone high
  // surrogate followed by a valid pair; one also holds a 1e400.
  const std::string skipped[] = {
      R"("\ud800")",
      R"("\udc00")",
      R"(["a\udbffb", {"\ud800": "\udfff\ud800"}, "\ud800\ud800\udc00"])",
      R"({"k": ["\uDC00\uD800", 1e400]})",
  };
  for (const auto& value : skipped) {
    const auto member = read("{\"x\":" + value + "," REQUIRED_BUT(",\"count\":7}"), kSample);
    ASSERT_TRUE(member.has_value()) << value << ": " << member.error();
    EXPECT_EQ(member->count, 7u) << value;
    EXPECT_EQ(member->items, std::vector<std::string>{}) << value;
    const auto element = read(R"(["t",true,)" + value + "]", kTail);
    EXPECT_EQ(element.error(), "invalid length 3, expected fewer elements in array") << value;
  }
  // As the key of an unknown member: such a key names no field.
  const auto key = read(R"({"\ud800":1,"fl\udc00ag":2,)" REQUIRED_BUT(",\"count\":7}"), kSample);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_TRUE(key->flag);

  const std::pair<std::string, std::string> read_values[] = {
      {R"({"name":"\ud800"})", "lone surrogate in hex escape at line 1 column 15"},
      {R"({"x":"\ud800","name":"ab\udc00c"})", "lone surrogate in hex escape at line 1 column 30"},
      {R"({"items":["ok","\ud83d\ude00","\udbff"]})", "lone surrogate in hex escape at line 1 column 37"},
      {R"({"note":"\ud800\ud800\udc00"})", "lone surrogate in hex escape at line 1 column 15"},
  };
  for (const auto& [text, error] : read_values) EXPECT_EQ(read(text, kSample).error(), error) << text;
  EXPECT_EQ(read(R"(["\udc00",true])", kTail).error(), "lone surrogate in hex escape at line 1 column 8");
  // A surrogate pair is one character in every place.
  const auto pair = read(R"({"text":"\ud83d\ude00"})", kTail);
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->text, "\xF0\x9F\x98\x80");
}

// Scalars are named with their value. Strings keep their JSON quotes and escapes, and floats
// always show a fraction, as in 3.0 or 1e20 written out in full. Maps and sequences give only
// their kind.
TEST(Describe, NamesEveryKindOfValue) {
  using nlohmann::json;
  const std::vector<std::pair<json, std::string>> cases = {
      {json("Control"), R"(string "Control")"},
      {json("a\"b\n"), R"(string "a\"b\n")"},
      {json(5), "integer `5`"},
      {json(-7), "integer `-7`"},
      {json(18446744073709551615ULL), "integer `18446744073709551615`"},
      {json(1.5), "floating point `1.5`"},
      {json(3.0), "floating point `3.0`"},
      {json(1e20), "floating point `100000000000000000000.0`"},
      {json(true), "boolean `true`"},
      {json(false), "boolean `false`"},
      {json(nullptr), "null"},
      {json::object(), "map"},
      {json::array({1}), "sequence"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text) << value.dump();
}

// Round trip: texts written by json_write::string and string_list read back as the same bytes,
// including control, quote, backslash and multibyte UTF-8 characters.
TEST(JsonWrite, WrittenTextsReadBack) {
  std::string text = R"({"flag":true,"name":)";
  // The length 7 keeps every byte: a control byte, a space, a quote, a backslash and three UTF-8
  // bytes.
  const std::string name = std::string("\x01 \"\\\xE2\x80\xA8", 7);
  json_write::string(text, name);
  text += R"(,"small":0,"big":0,"count":0,"items":)";
  json_write::string_list(text, {"\t", "\xF4\x8F\xBF\xBF"});
  text += "}";
  const auto r = read(text, kSample);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, name);
  EXPECT_EQ(r->items, (std::vector<std::string>{"\t", "\xF4\x8F\xBF\xBF"}));
}

}  // namespace
}  // namespace tarrow::strict_json
