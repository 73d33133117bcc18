// The strict JSON reader shared by every type the system reads from outside
// text (reader snapshots, reader error replies, bridge payloads, the hotkey file).
//
// A type describes itself with a table of fields (key, member, missing-policy).
// The same table gives a value's JSON form (to_value). From it the reader
// accepts the object form ({"key": value, ...}) and the positional array form
// ([value, ...]) with these rules:
//  - whitespace is space, tab, LF and CR only; a leading byte-order mark, an
//    empty text, any character after the value and a raw NUL byte anywhere
//    are refused;
//  - object keys match exactly; a key seen twice refuses the text before its
//    value is read; unknown keys are skipped whatever they hold (but must be
//    well-formed JSON, nested to any depth: neither the parser nor the reader
//    recurses; a number beyond the floating-point range and a string with an
//    escaped lone surrogate pass there, and refuse the text anywhere else);
//  - a value that is read nests no deeper than its field's kind: a list's
//    first nested container refuses it;
//  - integers must be written without fraction or exponent and fit the member;
//  - lists are arrays whose elements are all strings;
//  - at the end of an object the missing keys are checked in table order.
// Failure texts use the usual reader phrasing, for example
// "missing field `relicCount`", "duplicate field `deck`",
// "invalid type: integer `5`, expected a string",
// "invalid length 11, expected struct LiveDeckPayload with 12 elements".
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarrow::strict_json {

enum class Missing {
  Refuse,   // required in both forms
  Absent,   // an optional text: may be missing from an object (absent), but
            // takes its position in the array form (null there means absent)
  Default,  // may be missing in both forms; takes the member's default value
};

template <class T>
using Member = std::variant<bool T::*, std::string T::*, std::optional<std::string> T::*, std::int32_t T::*,
                            std::int64_t T::*, std::uint64_t T::*, std::vector<std::string> T::*>;

template <class T>
struct Field {
  std::string_view key;
  Member<T> member;
  Missing missing = Missing::Refuse;
};

template <class T>
struct Schema {
  std::string_view struct_name;  // "LiveDeckPayload": named as "struct LiveDeckPayload"
  std::span<const Field<T>> fields;
};

namespace detail {

// Type-erased view of one value being filled; implemented in strict_json.cpp.
struct Slot {
  enum class Kind { Bool, String, OptionalString, Int32, Int64, UInt64, StringList };
  std::string_view key;
  Kind kind;
  Missing missing;
  void* target;
};

std::expected<void, std::string> read_into(std::string_view text, std::string_view struct_name,
                                           std::span<Slot> slots);

template <class T>
Slot make_slot(T& value, const Field<T>& f) {
  return std::visit(
      [&](auto m) -> Slot {
        using M = std::remove_reference_t<decltype(value.*m)>;
        Slot::Kind k{};
        if constexpr (std::is_same_v<M, bool>)
          k = Slot::Kind::Bool;
        else if constexpr (std::is_same_v<M, std::string>)
          k = Slot::Kind::String;
        else if constexpr (std::is_same_v<M, std::optional<std::string>>)
          k = Slot::Kind::OptionalString;
        else if constexpr (std::is_same_v<M, std::int32_t>)
          k = Slot::Kind::Int32;
        else if constexpr (std::is_same_v<M, std::int64_t>)
          k = Slot::Kind::Int64;
        else if constexpr (std::is_same_v<M, std::uint64_t>)
          k = Slot::Kind::UInt64;
        else
          k = Slot::Kind::StringList;
        return Slot{f.key, k, f.missing, static_cast<void*>(&(value.*m))};
      },
      f.member);
}

}  // namespace detail

// Reads one T from the whole text. No partial value is returned on failure.
template <class T>
std::expected<T, std::string> read(std::string_view text, const Schema<T>& schema) {
  T value{};
  std::vector<detail::Slot> slots;
  slots.reserve(schema.fields.size());
  for (const auto& f : schema.fields) slots.push_back(detail::make_slot(value, f));
  if (auto r = detail::read_into(text, schema.struct_name, slots); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return value;
}

// The JSON value of one T from the same table, for handing a value on without
// writing it out as text: an object with every field in table order, an
// absent optional text as null. It dumps to the compact text of the type's
// writer.
template <class T>
nlohmann::ordered_json to_value(const T& value, const Schema<T>& schema) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& f : schema.fields) {
    std::visit(
        [&](auto m) {
          const auto& member = value.*m;
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            out[std::string(f.key)] =
                member ? nlohmann::ordered_json(*member) : nlohmann::ordered_json(nullptr);
          } else {
            out[std::string(f.key)] = member;
          }
        },
        f.member);
  }
  return out;
}

// The reader's description of an unexpected value, as it appears in
// "invalid type: {}, expected ...": string "Control", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.
std::string describe(const nlohmann::ordered_json& value);

}  // namespace tarrow::strict_json
