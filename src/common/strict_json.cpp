#include "common/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "common/json_prescan.hpp"
#include "common/json_write.hpp"

namespace tarrow::strict_json {
namespace {

using json = nlohmann::json;
using Kind = detail::Slot::Kind;
using detail::Unreadable;

// Decimal text of a floating-point value in the reader's style: the shortest
// text that reads back as the same value, never in exponent form, with ".0"
// added when it has no decimal point (3.0 is "3.0", 1e20 is
// "100000000000000000000.0").
std::string float_text(double value) {
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (r.ec != std::errc{}) return fmt::format("{}", value);
  std::string text(buffer, r.ptr);
  if (text.find_first_of(".ni") == std::string::npos) text += ".0";  // "inf" and "nan" stay
  return text;
}

std::string json_quoted(std::string_view text) {
  std::string out;
  json_write::string(out, text);
  return out;
}

// One value as the event parser reports it.
struct Value {
  enum class Type { Null, Bool, Integer, Unsigned, Float, String, Map, Seq };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  const std::string* raw = nullptr;  // the number's text, for Float
  std::string* text = nullptr;       // for String; the reader may take it
  bool out_of_range = false;         // a number beyond the floating-point range
  bool lone_surrogate = false;       // a string that held an escaped lone surrogate

  [[nodiscard]] bool is_container() const { return type == Type::Map || type == Type::Seq; }
};

std::string describe_value(const Value& v) {
  switch (v.type) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Type::Integer:
      return fmt::format("integer `{}`", v.integer);
    case Value::Type::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Type::Float:
      return fmt::format("floating point `{}`", float_text(v.floating));
    case Value::Type::String:
      return "string " + json_quoted(*v.text);
    case Value::Type::Map:
      return "map";
    case Value::Type::Seq:
      return "sequence";
  }
  return "null";
}

std::string_view expected_for(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "a boolean";
    case Kind::String:
    case Kind::OptionalString:
      return "a string";
    case Kind::Int32:
      return "i32";
    case Kind::Int64:
      return "i64";
    case Kind::UInt64:
      return "u64";
    case Kind::StringList:
      return "a sequence";
  }
  return "a value";
}

// A number that the tokenizer handed over as floating point although it is
// written as an integer: an integer beyond the 64-bit ranges.
bool written_as_integer(const std::string& raw) {
  if (raw.empty()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!(c >= '0' && c <= '9') && !(i == 0 && c == '-')) return false;
  }
  return true;
}

// " at line L column C" for the place just before `position` in `text`.
std::string place(std::string_view text, std::size_t position) {
  const std::size_t end = std::min(position, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, end - line_start);
}

// The tokenizer's error for a number beyond the floating-point range.
constexpr int kNumberOverflow = 406;

// The event handler that fills the slots. It returns false from a callback
// to stop the parser at the first refusal; `error` then holds the reason.
class Reader {
 public:
  Reader(std::string_view text, std::string_view struct_name, std::span<detail::Slot> slots,
         const Unreadable& unreadable)
      : text_(text), name_(struct_name), slots_(slots), unreadable_(unreadable) {}

  std::string error;

  // Event-parser interface.
  bool null() { return value(Value{.type = Value::Type::Null}); }
  bool boolean(bool b) { return value(Value{.type = Value::Type::Bool, .boolean = b}); }
  bool number_integer(std::int64_t i) { return number(Value{.type = Value::Type::Integer, .integer = i}); }
  bool number_unsigned(std::uint64_t u) {
    return number(Value{.type = Value::Type::Unsigned, .unsigned_integer = u});
  }
  bool number_float(double f, const std::string& raw) {
    return number(Value{.type = Value::Type::Float, .floating = f, .raw = &raw});
  }
  bool string(std::string& s) {
    return value(Value{.type = Value::Type::String, .text = &s, .lone_surrogate = lone_surrogate_string()});
  }
  bool binary(json::binary_t& /*unused*/) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t /*unused*/) { return value(Value{.type = Value::Type::Map}); }
  bool start_array(std::size_t /*unused*/) { return value(Value{.type = Value::Type::Seq}); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(std::string& k) {
    const bool lone = lone_surrogate_string();
    if (skip_depth_ > 0) return true;
    // Such a key names no field: its member is skipped.
    if (lone) {
      skip_next_ = true;
      return true;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].key != k) continue;
      if (seen_[i]) return fail(fmt::format("duplicate field `{}`", k));
      seen_[i] = true;
      current_ = i;
      return true;
    }
    skip_next_ = true;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error = syntax_message(ex.what(), position);
    unreadable_token =
        ex.id == kNumberOverflow || std::string_view(ex.what()).find("surrogate") != std::string_view::npos;
    return false;
  }

  // The tokenizer met a number beyond the floating-point range or a lone
  // surrogate escape.
  bool unreadable_token = false;

  [[nodiscard]] std::string at(std::size_t position) const { return place(text_, position); }

 private:
  enum class Form { None, Object, Array };
  static constexpr std::size_t kMaxFields = 64;

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  // Numbers come in text order: the count tells which were written as 0 in
  // place of a value beyond the range.
  bool number(Value v) {
    const std::size_t ordinal = numbers_++;
    const auto& numbers = unreadable_.numbers;
    if (next_number_ < numbers.size() && numbers[next_number_].ordinal == ordinal) {
      v.out_of_range = true;
      token_end_ = numbers[next_number_++].end;
    }
    return value(v);
  }

  // Strings (keys included) come in text order too.
  bool lone_surrogate_string() {
    const std::size_t ordinal = strings_++;
    const auto& strings = unreadable_.strings;
    if (next_string_ < strings.size() && strings[next_string_].ordinal == ordinal) {
      token_end_ = strings[next_string_++].end;
      return true;
    }
    return false;
  }

  // Whether the value that comes next is passed over.
  [[nodiscard]] bool skipping_next() const {
    if (skip_depth_ > 0) return true;
    if (list_ != nullptr) return false;
    return (form_ == Form::Object && skip_next_) || (form_ == Form::Array && position_ >= slots_.size());
  }

  bool invalid_type(const Value& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_value(v), expected));
  }

  void open(bool is_array) { containers_.push_back(is_array); }

  bool value(const Value& v) {
    if (v.out_of_range && !skipping_next()) return fail("number out of range" + at(token_end_));
    if (v.lone_surrogate && !skipping_next()) return fail("lone surrogate in hex escape" + at(token_end_));
    if (skip_depth_ > 0) {
      if (v.is_container()) {
        open(v.type == Value::Type::Seq);
        ++skip_depth_;
      }
      return true;
    }
    if (list_ != nullptr) {
      if (v.type != Value::Type::String) return invalid_type(v, "a string");
      list_->push_back(std::move(*v.text));
      return true;
    }
    switch (form_) {
      case Form::None:
        if (slots_.size() > kMaxFields) return fail("too many fields in the table");
        if (v.type == Value::Type::Map) {
          form_ = Form::Object;
        } else if (v.type == Value::Type::Seq) {
          form_ = Form::Array;
        } else {
          return invalid_type(v, fmt::format("struct {}", name_));
        }
        open(v.type == Value::Type::Seq);
        return true;
      case Form::Object:
        if (skip_next_) {
          skip_next_ = false;
          return begin_skip(v);
        }
        return assign(slots_[current_], v);
      case Form::Array:
        if (position_ >= slots_.size()) {
          ++position_;
          return begin_skip(v);
        }
        return assign(slots_[position_++], v);
    }
    return true;
  }

  bool begin_skip(const Value& v) {
    if (v.is_container()) {
      open(v.type == Value::Type::Seq);
      skip_depth_ = 1;
    }
    return true;
  }

  bool end() {
    if (!containers_.empty()) containers_.pop_back();
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (list_ != nullptr) {
      list_ = nullptr;
      return true;
    }
    return form_ == Form::Object ? finish_object() : finish_array();
  }

  bool finish_object() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!seen_[i] && slots_[i].missing == Missing::Refuse) {
        return fail(fmt::format("missing field `{}`", slots_[i].key));
      }
    }
    return true;
  }

  bool finish_array() {
    // A missing position refuses the text, except one with a default, which
    // keeps it before the next position is looked at.
    for (std::size_t i = position_; i < slots_.size(); ++i) {
      if (slots_[i].missing != Missing::Default) {
        return fail(
            fmt::format("invalid length {}, expected struct {} with {} elements", i, name_, slots_.size()));
      }
    }
    if (position_ > slots_.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", position_));
    }
    return true;
  }

  bool assign(detail::Slot& slot, const Value& v) {
    switch (slot.kind) {
      case Kind::Bool:
        if (v.type != Value::Type::Bool) return invalid_type(v, "a boolean");
        *static_cast<bool*>(slot.target) = v.boolean;
        return true;
      case Kind::String:
        if (v.type != Value::Type::String) return invalid_type(v, "a string");
        *static_cast<std::string*>(slot.target) = std::move(*v.text);
        return true;
      case Kind::OptionalString: {
        auto& target = *static_cast<std::optional<std::string>*>(slot.target);
        if (v.type == Value::Type::Null) {
          target.reset();
        } else if (v.type == Value::Type::String) {
          target = std::move(*v.text);
        } else {
          return invalid_type(v, "a string");
        }
        return true;
      }
      case Kind::Int32:
      case Kind::Int64:
      case Kind::UInt64:
        return assign_integer(slot, v);
      case Kind::StringList:
        if (v.type != Value::Type::Seq) return invalid_type(v, "a sequence");
        list_ = static_cast<std::vector<std::string>*>(slot.target);
        list_->clear();
        open(true);
        return true;
    }
    return true;
  }

  bool assign_integer(detail::Slot& slot, const Value& v) {
    const std::string_view expected = expected_for(slot.kind);
    const auto out_of_range = [&](const auto& shown) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", shown, expected));
    };
    if (v.type == Value::Type::Integer) {  // negative
      switch (slot.kind) {
        case Kind::Int32:
          if (v.integer < std::numeric_limits<std::int32_t>::min()) return out_of_range(v.integer);
          *static_cast<std::int32_t*>(slot.target) = static_cast<std::int32_t>(v.integer);
          return true;
        case Kind::Int64:
          *static_cast<std::int64_t*>(slot.target) = v.integer;
          return true;
        default:
          if (v.integer < 0) return out_of_range(v.integer);
          *static_cast<std::uint64_t*>(slot.target) = static_cast<std::uint64_t>(v.integer);
          return true;
      }
    }
    if (v.type == Value::Type::Unsigned) {
      const std::uint64_t u = v.unsigned_integer;
      switch (slot.kind) {
        case Kind::Int32:
          if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return out_of_range(u);
          *static_cast<std::int32_t*>(slot.target) = static_cast<std::int32_t>(u);
          return true;
        case Kind::Int64:
          if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return out_of_range(u);
          *static_cast<std::int64_t*>(slot.target) = static_cast<std::int64_t>(u);
          return true;
        default:
          *static_cast<std::uint64_t*>(slot.target) = u;
          return true;
      }
    }
    if (v.type == Value::Type::Float && v.raw != nullptr && written_as_integer(*v.raw)) {
      return out_of_range(*v.raw);  // beyond every 64-bit range
    }
    return invalid_type(v, expected);
  }

  // The tokenizer's and parser's reports, in the reader's own words.
  std::string syntax_message(std::string_view what, std::size_t position) const {
    const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    std::string message;
    if (has("; expected end of input")) {
      message = "trailing characters";
    } else if (has("number overflow")) {
      message = "number out of range";
    } else if (has("missing closing quote")) {
      message = "EOF while parsing a string";
    } else if (has("unexpected end of input")) {
      if (containers_.empty()) {
        message = "EOF while parsing a value";
      } else if (containers_.back()) {
        message = "EOF while parsing a list";
      } else {
        message = "EOF while parsing an object";
      }
    } else if (has("ill-formed UTF-8")) {
      message = "invalid unicode code point";
    } else if (has("control character")) {
      message = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (has("surrogate")) {
      message = "lone surrogate in hex escape";
    } else if (has("must be followed by 4 hex digits") || has("forbidden character after backslash")) {
      message = "invalid escape";
    } else if (has("invalid number")) {
      message = "invalid number";
    } else if (has("while parsing object key")) {
      message = "key must be a string";
    } else if (has("while parsing object separator")) {
      message = "expected `:`";
    } else if (has("while parsing object -")) {
      message = "expected `,` or `}`";
    } else if (has("while parsing array")) {
      message = "expected `,` or `]`";
    } else {
      message = "expected value";
    }
    return message + at(position);
  }

  std::string_view text_;
  std::string_view name_;
  std::span<detail::Slot> slots_;
  const Unreadable& unreadable_;
  std::size_t next_number_ = 0;  // the next of unreadable_.numbers to come
  std::size_t next_string_ = 0;  // the next of unreadable_.strings to come
  std::size_t numbers_ = 0;      // numbers seen so far
  std::size_t strings_ = 0;      // strings seen so far, keys included
  std::size_t token_end_ = 0;    // the end of the last unreadable token met
  Form form_ = Form::None;
  std::bitset<kMaxFields> seen_;
  std::size_t current_ = 0;                   // object form: the slot whose key came last
  bool skip_next_ = false;                    // object form: the next value is an unknown key's
  std::size_t position_ = 0;                  // array form: elements seen so far
  std::vector<std::string>* list_ = nullptr;  // the list being filled
  std::size_t skip_depth_ = 0;                // open containers inside the value being skipped
  std::vector<bool> containers_;              // the open containers, outermost first: true for an array
};

}  // namespace

namespace detail {

std::expected<void, std::string> read_into(std::string_view text, std::string_view struct_name,
                                           std::span<Slot> slots) {
  // The tokenizer would skip a byte-order mark silently; it is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
  // The tokenizer takes a NUL byte for the end of the input, so whatever
  // follows one would go unseen. No JSON text holds a raw NUL, inside a
  // string or out of it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("NUL byte found" + place(text, nul + 1));
  }
  Unreadable unreadable;
  std::string patched_text;
  while (true) {
    Reader reader(text, struct_name, slots, unreadable);
    const bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (ok) return {};
    // Such texts are rare, so they are looked for only once the tokenizer
    // has stopped on one; the text is then read again from the start (every
    // slot is written anew, lists emptied first).
    if (reader.unreadable_token && patched_text.empty()) {
      unreadable = unreadable_tokens(text);
      if (!unreadable.empty()) {
        patched_text = patched(text, unreadable);
        text = patched_text;
        continue;
      }
    }
    if (reader.error.empty()) return std::unexpected("invalid JSON" + reader.at(text.size()));
    return std::unexpected(std::move(reader.error));
  }
}

}  // namespace detail

std::string describe(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string " + json_quoted(value.get_ref<const std::string&>());
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
  }
  return "null";
}

}  // namespace tarrow::strict_json
