// The public JSON parsing test suite's accept ("y_") and refuse ("n_") cases,
// written out as a table. Every y_ value must be accepted as the value of a
// member that the reader skips; every n_ text must be refused, both as a whole
// text and as such a member's value, with a syntax failure, never a crash.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/strict_json.hpp"

namespace tarrow::strict_json {
namespace {

// No fields: every member is skipped, so only the syntax decides.
struct Nothing {};
// The field list is empty, so no member is required. The accept test still allows a field-rule
// error for this schema, because a whole text that is not an object, such as a lone 42, can fail
// on shape.
constexpr Schema<Nothing> kNothing{"Nothing", {}};

// One has a single member, so a wrapped text can be checked for acceptance and also for the known
// member that comes before it.
struct One {
  // Starts false, so a read that returned a value without assigning b would show up at the r->b
  // check.
  bool b = false;
};
// Maps the JSON key "b" to One::b through a member pointer. This one-element array is what kOne
// lists as its fields.
constexpr std::array<Field<One>, 1> kOneFields{{{"b", &One::b}}};
constexpr Schema<One> kOne{"One", kOneFields};

// One table row: the name is only streamed into failure messages, and the text is what the reader
// receives.
struct Case {
  std::string_view name;
  std::string_view text;
};

// A failure of the reader's field rules rather than of the JSON syntax.
bool is_field_failure(const std::string& error) {
  // Matches by prefix the messages the reader gives for schema rules; any other error counts as
  // syntax. An error kind missing from this list would pass the refuse test as if it were syntax.
  // A whole-text shape error of that kind would fail the accept test.
  return error.starts_with("invalid type") || error.starts_with("invalid length") ||
         error.starts_with("invalid value") || error.starts_with("missing field") ||
         error.starts_with("duplicate field");
}

// Takes the length from sizeof, so embedded NUL bytes survive. S("123\0") has four bytes, the
// three digits and a NUL. Converting the bare literal to string_view stops at the first NUL and
// would leave only "123".
#define S(literal) std::string_view(literal, sizeof(literal) - 1)

// Texts that must parse. Most wrap one value in an array so the value grammar is tested inside a
// container, and a few stand alone. Raw multi-byte characters are written as hex byte escapes in
// ordinary literals. Duplicate keys appear too: inside a skipped member they must pass, and as a
// whole text a duplicate-field error is a field failure that the whole-text check allows.
const Case kAccepted[] = {
    {"array_arraysWithSpaces", "[[]   ]"},
    {"array_empty", "[]"},
    {"array_empty-string", R"([""])"},
    {"array_ending_with_newline", "[\"a\"]"},
    {"array_false", "[false]"},
    {"array_heterogeneous", R"([null, 1, "1", {}])"},
    {"array_null", "[null]"},
    {"array_with_1_and_newline", "[1\n]"},
    {"array_with_leading_space", " [1]"},
    {"array_with_several_null", "[1,null,null,null,2]"},
    {"array_with_trailing_space", "[2] "},
    {"number", "[123e65]"},
    {"number_0e+1", "[0e+1]"},
    {"number_0e1", "[0e1]"},
    {"number_after_space", "[ 4]"},
    {"number_double_close_to_zero",
     "[-0.000000000000000000000000000000000000000000000000000000000000000000000000000001]"},
    {"number_int_with_exp", "[20e1]"},
    {"number_minus_zero", "[-0]"},
    {"number_negative_int", "[-123]"},
    {"number_negative_one", "[-1]"},
    {"number_negative_zero", "[-0]"},
    {"number_real_capital_e", "[1E22]"},
    {"number_real_capital_e_neg_exp", "[1E-2]"},
    {"number_real_capital_e_pos_exp", "[1E+2]"},
    {"number_real_exponent", "[123e45]"},
    {"number_real_fraction_exponent", "[123.456e78]"},
    {"number_real_neg_exp", "[1e-2]"},
    {"number_real_pos_exponent", "[1e+2]"},
    {"number_simple_int", "[123]"},
    {"number_simple_real", "[123.456789]"},
    {"object", R"({"asd":"sdf", "dfg":"fgh"})"},
    {"object_basic", R"({"asd":"sdf"})"},
    {"object_duplicated_key", R"({"a":"b","a":"c"})"},
    {"object_duplicated_key_and_value", R"({"a":"b","a":"b"})"},
    {"object_empty", "{}"},
    {"object_empty_key", R"({"":0})"},
    {"object_escaped_null_in_key", R"({"foo\u0000bar": 42})"},
    {"object_extreme_numbers", R"({ "min": -1.0e+28, "max": 1.0e+28 })"},
    {"object_long_strings",
     R"({"x":[{"id": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}], "id": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"},
    {"object_simple", R"({"a":[]})"},
    {"object_string_unicode",
     R"({"title":"\u041f\u043e\u043b\u0442\u043e\u0440\u0430 \u0417\u0435\u043c\u043b\u0435\u043a\u043e\u043f\u0430" })"},
    {"object_with_newlines", "{\n\"a\": \"b\"\n}"},
    {"string_1_2_3_bytes_UTF-8_sequences", R"(["\u0060\u012a\u12AB"])"},
    {"string_accepted_surrogate_pair", R"(["\uD801\udc37"])"},
    {"string_accepted_surrogate_pairs", R"(["\ud83d\ude39\ud83d\udc8d"])"},
    {"string_allowed_escapes", R"(["\"\\\/\b\f\n\r\t"])"},
    {"string_backslash_and_u_escaped_zero", R"(["\\u0000"])"},
    {"string_backslash_doublequotes", R"(["\""])"},
    {"string_comments", R"(["a/*b*/c/*d//e"])"},
    {"string_double_escape_a", R"(["\\a"])"},
    {"string_double_escape_n", R"(["\\n"])"},
    {"string_escaped_control_character", R"(["\u0012"])"},
    {"string_escaped_noncharacter", R"(["\uFFFF"])"},
    {"string_in_array", R"(["asd"])"},
    {"string_in_array_with_leading_space", R"([ "asd"])"},
    {"string_last_surrogates_1_and_2", R"(["\uDBFF\uDFFF"])"},
    {"string_nbsp_uescaped", R"(["new\u00A0line"])"},
    {"string_nonCharacterInUTF-8_U+10FFFF", "[\"\xF4\x8F\xBF\xBF\"]"},
    {"string_nonCharacterInUTF-8_U+FFFF", "[\"\xEF\xBF\xBF\"]"},
    {"string_null_escape", R"(["\u0000"])"},
    {"string_one-byte-utf-8", R"(["\u002c"])"},
    {"string_pi", "[\"\xCF\x80\"]"},
    {"string_reservedCharacterInUTF-8_U+1BFFF", "[\"\xF0\x9B\xBF\xBF\"]"},
    {"string_simple_ascii", R"(["asd "])"},
    {"string_space", R"(" ")"},
    {"string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF", R"(["\uD834\uDd1e"])"},
    {"string_three-byte-utf-8", R"(["\u0821"])"},
    {"string_two-byte-utf-8", R"(["\u0123"])"},
    {"string_u+2028_line_sep", "[\"\xE2\x80\xA8\"]"},
    {"string_u+2029_par_sep", "[\"\xE2\x80\xA9\"]"},
    {"string_uEscape", R"(["\u0061\u30af\u30EA\u30b9"])"},
    {"string_uescaped_newline", R"(["new\u000Aline"])"},
    {"string_unescaped_char_delete", "[\"\x7F\"]"},
    {"string_unicode", R"(["\uA66D"])"},
    {"string_unicodeEscapedBackslash", R"(["\u005C"])"},
    {"string_unicode_2", "[\"\xE2\x8D\x82\xE3\x88\xB4\xE2\x8D\x82\"]"},
    {"string_unicode_U+10FFFE_nonchar", R"(["\uDBFF\uDFFE"])"},
    {"string_unicode_U+1FFFE_nonchar", R"(["\uD83F\uDFFE"])"},
    {"string_unicode_U+200B_ZERO_WIDTH_SPACE", R"(["\u200B"])"},
    {"string_unicode_U+2064_invisible_plus", R"(["\u2064"])"},
    {"string_unicode_U+FDD0_nonchar", R"(["\uFDD0"])"},
    {"string_unicode_U+FFFE_nonchar", R"(["\uFFFE"])"},
    {"string_unicode_escaped_double_quote", R"(["\u0022"])"},
    {"string_utf8", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"]"},
    {"string_with_del_character",
     "[\"a\x7F"
     "a\"]"},
    {"structure_lonely_false", "false"},
    {"structure_lonely_int", "42"},
    {"structure_lonely_negative_real", "-0.1"},
    {"structure_lonely_null", "null"},
    {"structure_lonely_string", R"("asd")"},
    {"structure_lonely_true", "true"},
    {"structure_string_empty", R"("")"},
    {"structure_trailing_newline", "[\"a\"]\n"},
    {"structure_true_in_array", "[true]"},
    {"structure_whitespace_array", " [] "},
    // The suite leaves escaped lone surrogates to the reader ("i_" cases):
    // valid JSON, so a skipped member may hold them.
    {"i_string_1st_surrogate_but_2nd_missing", R"(["\uDADA"])"},
    {"i_string_1st_valid_surrogate_2nd_invalid", R"(["\uD888\u1234"])"},
    {"i_string_incomplete_surrogate_and_escape_valid", R"(["\uD800\n"])"},
    {"i_string_incomplete_surrogate_pair", R"(["\uDd1ea"])"},
    {"i_string_incomplete_surrogates_escape_valid", R"(["\uD800\uD800\n"])"},
    {"i_string_invalid_lonely_surrogate", R"(["\ud800"])"},
    {"i_string_invalid_surrogate", R"(["\ud800abc"])"},
    {"i_string_inverted_surrogates_U+1D11E", R"(["\uDd1e\uD834"])"},
    {"i_string_lone_second_surrogate", R"(["\uDFAA"])"},
};

// Texts that must fail: incomplete or unclosed values, extra commas and closers, and numbers
// outside JSON's grammar such as leading zeros or a bare dot. Also unknown escapes, unescaped
// control bytes, comments, trailing text after a complete value, and empty or whitespace-only
// input. Rows built with S carry a NUL byte that must itself be refused, not taken as the end of
// input.
const Case kRefused[] = {
    {"array_1_true_without_comma", "[1 true]"},
    {"array_a_invalid_utf8", "[a\xE5]"},
    {"array_colon_instead_of_comma", R"(["": 1])"},
    {"array_comma_after_close", R"([""],)"},
    {"array_comma_and_number", "[,1]"},
    {"array_double_comma", "[1,,2]"},
    {"array_double_extra_comma", R"(["x",,])"},
    {"array_extra_close", R"(["x"]])"},
    {"array_extra_comma", R"(["",])"},
    {"array_incomplete", R"(["x")"},
    {"array_incomplete_invalid_value", "[x"},
    {"array_inner_array_no_comma", "[3[4]]"},
    {"array_invalid_utf8", "[\xFF]"},
    {"array_items_separated_by_semicolon", "[1:2]"},
    {"array_just_comma", "[,]"},
    {"array_just_minus", "[-]"},
    {"array_missing_value", R"([   , ""])"},
    {"array_newlines_unclosed", "[\"a\",\n4\n,1,"},
    {"array_number_and_comma", "[1,]"},
    {"array_number_and_several_commas", "[1,,]"},
    {"array_spaces_vertical_tab_formfeed",
     "[\"\x0B"
     "a\"\\f]"},
    {"array_star_inside", "[*]"},
    {"array_unclosed", R"(["")"},
    {"array_unclosed_trailing_comma", "[1,"},
    {"array_unclosed_with_new_lines", "[1,\n1\n,1"},
    {"array_unclosed_with_object_inside", "[{}"},
    {"incomplete_false", "[fals]"},
    {"incomplete_null", "[nul]"},
    {"incomplete_true", "[tru]"},
    {"multidigit_number_then_00", S("123\0")},
    {"number_++", "[++1234]"},
    {"number_+1", "[+1]"},
    {"number_+Inf", "[+Inf]"},
    {"number_-01", "[-01]"},
    {"number_-1.0.", "[-1.0.]"},
    {"number_-2.", "[-2.]"},
    {"number_-NaN", "[-NaN]"},
    {"number_.-1", "[.-1]"},
    {"number_.2e-3", "[.2e-3]"},
    {"number_0.1.2", "[0.1.2]"},
    {"number_0.3e+", "[0.3e+]"},
    {"number_0.3e", "[0.3e]"},
    {"number_0.e1", "[0.e1]"},
    {"number_0_capital_E+", "[0E+]"},
    {"number_0_capital_E", "[0E]"},
    {"number_0e+", "[0e+]"},
    {"number_0e", "[0e]"},
    {"number_1.0e+", "[1.0e+]"},
    {"number_1.0e-", "[1.0e-]"},
    {"number_1.0e", "[1.0e]"},
    {"number_1_000", "[1 000.0]"},
    {"number_1eE2", "[1eE2]"},
    {"number_2.e+3", "[2.e+3]"},
    {"number_2.e-3", "[2.e-3]"},
    {"number_2.e3", "[2.e3]"},
    {"number_9.e+", "[9.e+]"},
    {"number_Inf", "[Inf]"},
    {"number_NaN", "[NaN]"},
    {"number_U+FF11_fullwidth_digit_one", "[\xEF\xBC\x91]"},
    {"number_expression", "[1+2]"},
    {"number_hex_1_digit", "[0x1]"},
    {"number_hex_2_digits", "[0x42]"},
    {"number_infinity", "[Infinity]"},
    {"number_invalid+-", "[0e+-1]"},
    {"number_invalid-negative-real", "[-123.123foo]"},
    {"number_invalid-utf-8-in-bigger-int", "[123\xE5]"},
    {"number_invalid-utf-8-in-exponent", "[1e1\xE5]"},
    {"number_invalid-utf-8-in-int", "[0\xE5]"},
    {"number_minus_infinity", "[-Infinity]"},
    {"number_minus_sign_with_trailing_garbage", "[-foo]"},
    {"number_minus_space_1", "[- 1]"},
    {"number_neg_int_starting_with_zero", "[-012]"},
    {"number_neg_real_without_int_part", "[-.123]"},
    {"number_neg_with_garbage_at_end", "[-1x]"},
    {"number_real_garbage_after_e", "[1ea]"},
    {"number_real_with_invalid_utf8_after_e", "[1e\xE5]"},
    {"number_real_without_fractional_part", "[1.]"},
    {"number_starting_with_dot", "[.123]"},
    {"number_with_alpha", "[1.2a-3]"},
    {"number_with_alpha_char", "[1.8011670033376514H-308]"},
    {"number_with_leading_zero", "[012]"},
    {"object_bad_value", R"(["x", truth])"},
    {"object_bracket_key", R"({[: "x"})"},
    {"object_comma_instead_of_colon", R"({"x", null})"},
    {"object_double_colon", R"({"x"::"b"})"},
    {"object_emoji", "{\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD}"},
    {"object_garbage_at_end", R"({"a":"a" 123})"},
    {"object_key_with_single_quotes", "{key: 'value'}"},
    {"object_lone_continuation_byte_in_key_and_trailing_comma", "{\"\xB9\":\"0\",}"},
    {"object_missing_colon", R"({"a" b})"},
    {"object_missing_key", R"({:"b"})"},
    {"object_missing_semicolon", R"({"a" "b"})"},
    {"object_missing_value", R"({"a":)"},
    {"object_no-colon", R"({"a")"},
    {"object_non_string_key", "{1:1}"},
    {"object_non_string_key_but_huge_number_instead", "{9999E9999:1}"},
    {"object_repeated_null_null", "{null:null,null:null}"},
    {"object_several_trailing_commas", R"({"id":0,,,,,})"},
    {"object_single_quote", "{'a':0}"},
    {"object_trailing_comma", R"({"id":0,})"},
    {"object_trailing_comment", R"({"a":"b"}/**/)"},
    {"object_trailing_comment_open", R"({"a":"b"}/**//)"},
    {"object_trailing_comment_slash_open", R"({"a":"b"}//)"},
    {"object_trailing_comment_slash_open_incomplete", R"({"a":"b"}/)"},
    {"object_two_commas_in_a_row", R"({"a":"b",,"c":"d"})"},
    {"object_unquoted_key", R"({a: "b"})"},
    {"object_unterminated-value", R"({"a":"a)"},
    {"object_with_single_string", R"({ "foo" : "bar", "a" })"},
    {"object_with_trailing_garbage", R"({"a":"b"}#)"},
    {"single_space", " "},
    {"string_1_surrogate_then_escape", R"(["\uD800\"])"},
    {"string_1_surrogate_then_escape_u", R"(["\uD800\u"])"},
    {"string_1_surrogate_then_escape_u1", R"(["\uD800\u1"])"},
    {"string_1_surrogate_then_escape_u1x", R"(["\uD800\u1x"])"},
    {"string_accentuated_char_no_quotes", "[\xC3\xA9]"},
    {"string_backslash_00", S("[\"\\\0\"]")},
    {"string_escape_x", R"(["\x00"])"},
    {"string_escaped_backslash_bad", R"(["\\\"])"},
    {"string_escaped_ctrl_char_tab", "[\"\\\t\"]"},
    {"string_escaped_emoji", "[\"\\\xF0\x9F\x8C\x80\"]"},
    {"string_incomplete_escape", R"(["\"])"},
    {"string_incomplete_escaped_character", R"(["\u00A"])"},
    {"string_incomplete_surrogate", R"(["\uD834\uDd"])"},
    {"string_incomplete_surrogate_escape_invalid", R"(["\uD800\uD800\x"])"},
    {"string_invalid-utf-8-in-escape", "[\"\\u\xE5\"]"},
    {"string_invalid_backslash_esc", R"(["\a"])"},
    {"string_invalid_unicode_escape", R"(["\uqqqq"])"},
    {"string_invalid_utf8_after_escape", "[\"\\\xE5\"]"},
    {"string_leading_uescaped_thinspace", R"([\u0020"asd"])"},
    {"string_no_quotes_with_bad_escape", R"([\n])"},
    {"string_single_doublequote", "\""},
    {"string_single_quote", "['single quote']"},
    {"string_single_string_no_double_quotes", "abc"},
    {"string_start_escape_unclosed", R"(["\)"},
    {"string_unescaped_ctrl_char", S("[\"a\0a\"]")},
    {"string_unescaped_newline", "[\"new\nline\"]"},
    {"string_unescaped_tab", "[\"\t\"]"},
    {"string_unicode_CapitalU", R"("\UA66D")"},
    {"string_with_trailing_garbage", R"(""x)"},
    {"structure_U+2060_word_joined", "[\xE2\x81\xA0]"},
    {"structure_UTF8_BOM_no_data", "\xEF\xBB\xBF"},
    {"structure_angle_bracket_.", "<.>"},
    {"structure_angle_bracket_null", "[<null>]"},
    {"structure_array_trailing_garbage", "[1]x"},
    {"structure_array_with_extra_array_close", "[1]]"},
    {"structure_array_with_unclosed_string", R"(["asd])"},
    {"structure_ascii-unicode-identifier", "a\xC3\xA5"},
    {"structure_capitalized_True", "[True]"},
    {"structure_close_unopened_array", "1]"},
    {"structure_comma_instead_of_closing_brace", R"({"x": true,)"},
    {"structure_double_array", "[][]"},
    {"structure_end_array", "]"},
    {"structure_incomplete_UTF8_BOM", "\xEF\xBB{}"},
    {"structure_lone-invalid-utf-8", "\xE5"},
    {"structure_lone-open-bracket", "["},
    {"structure_no_data", ""},
    {"structure_null-byte-outside-string", S("[\0]")},
    {"structure_number_with_trailing_garbage", "2@"},
    {"structure_object_followed_by_closing_object", "{}}"},
    {"structure_object_unclosed_no_value", R"({"":)"},
    {"structure_object_with_comment", R"({"a":/*comment*/"b"})"},
    {"structure_object_with_trailing_garbage", R"({"a": true} "x")"},
    {"structure_open_array_apostrophe", "['"},
    {"structure_open_array_comma", "[,"},
    {"structure_open_array_open_object", "[{"},
    {"structure_open_array_open_string", R"(["a)"},
    {"structure_open_array_string", R"(["a")"},
    {"structure_open_object", "{"},
    {"structure_open_object_close_array", "{]"},
    {"structure_open_object_comma", "{,"},
    {"structure_open_object_open_array", "{["},
    {"structure_open_object_open_string", R"({"a)"},
    {"structure_open_object_string_with_apostrophes", "{'a'"},
    {"structure_open_open", R"(["\{["\{["\{["\{)"},
    {"structure_single_eacute", "\xE9"},
    {"structure_single_star", "*"},
    {"structure_trailing_#", R"({"a":"b"}#{})"},
    {"structure_uescaped_LF_before_string", R"([\u000A""])"},
    {"structure_unclosed_array", "[1"},
    {"structure_unclosed_array_partial_null", "[ false, nul"},
    {"structure_unclosed_array_unfinished_false", "[ true, fals"},
    {"structure_unclosed_array_unfinished_true", "[ false, tru"},
    {"structure_unclosed_object", R"({"asd":"asd")"},
    {"structure_unicode-identifier", "\xC3\xA5"},
    {"structure_whitespace_formfeed", "[\f]"},
};

// The known member first: a value that closes the object early then meets
// the syntax, not a missing field.
std::string as_member(std::string_view value) { return "{\"b\":true,\"x\":" + std::string(value) + "}"; }

// Each accepted text becomes the value of the unknown member "x" after "b":true, so for "[1\n]"
// the reader sees {"b":true,"x":[1\n]}. Success with b set shows that the skip consumed exactly
// the value's bytes and then found the closing brace.
TEST(JsonTestSuite, AcceptedValuesAreSkippedAsUnknownMembers) {
  for (const auto& c : kAccepted) {
    // Reading through kOne makes a real field precede the skipped member, so the skip is exercised
    // after a field has been stored.
    const auto r = read(as_member(c.text), kOne);
    EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    if (r) {
      // A value with b still false would mean the result came back without the known member being
      // stored.
      EXPECT_TRUE(r->b) << c.name;
    }
    // As a whole text it may be of the wrong shape, but its syntax passes.
    const auto whole = read(c.text, kNothing);
    // A whole text passes if it reads, or if it fails only on a field rule. For "42" or "[]" a
    // shape error is allowed, but a syntax error on any accepted text fails the test.
    EXPECT_TRUE(whole.has_value() || is_field_failure(whole.error())) << c.name << ": " << whole.error();
  }
}

TEST(JsonTestSuite, RefusedTextsAreRefusedByTheSyntax) {
  for (const auto& c : kRefused) {
    // As a whole text the shape may be refused first (a lone number is no
    // struct); as a skipped member's value only the syntax can refuse it.
    EXPECT_FALSE(read(c.text, kNothing).has_value()) << c.name;
    // kNothing lists no fields, so its refusal cannot come from a missing field. kOne is checked
    // too, so that neither schema accepts the bare text.
    EXPECT_FALSE(read(c.text, kOne).has_value()) << c.name;
    // Wrapped texts that close the object early leave trailing text. "{}}" becomes
    // {"b":true,"x":{}}}, whose last brace follows a complete object and must be refused by the
    // syntax.
    const auto r = read(as_member(c.text), kOne);
    // ASSERT ends the whole test at the first wrapped text that is accepted, because the next line
    // reads r.error(), which a successful result does not hold.
    ASSERT_FALSE(r.has_value()) << c.name << " accepted: " << as_member(c.text);
    // With "b":true already read, a field-rule prefix here would mean the reader judged the
    // members instead of the syntax. For example, it might report a missing field when the value
    // broke off.
    EXPECT_FALSE(is_field_failure(r.error())) << c.name << ": " << r.error();
  }
}

// Neither text ever closes, so both are invalid. The test passes only if read returns a failure at
// these depths instead of crashing, both on its own and inside a skipped member.
TEST(JsonTestSuite, DeepOpeningsAreRefusedWithoutACrash) {
  const std::string arrays(100000, '[');
  // Built once by an immediately invoked lambda so the result can be held in a const string.
  const std::string objects = [] {
    std::string s;
    // Each round opens an array and then an object with an empty key and its colon. So 50000
    // rounds give 100000 alternating openings, the same depth as the arrays text.
    for (int i = 0; i < 50000; ++i) s += "[{\"\":";
    return s;
  }();
  // Iterating over pointers avoids copying the two large strings into the initializer list.
  for (const auto* text : {&arrays, &objects}) {
    // Only failure is checked, not its kind, so a refusal on shape or on syntax both satisfy this
    // line.
    EXPECT_FALSE(read(*text, kNothing).has_value());
    // The wrapped form adds one outer object, so the skipping path meets 100001 levels of nesting.
    EXPECT_FALSE(read(as_member(*text), kOne).has_value());
  }
}

}  // namespace
}  // namespace tarrow::strict_json
