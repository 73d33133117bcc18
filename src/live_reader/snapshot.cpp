/*
 * Turns the companion reader's two JSON replies into their structs and writes the snapshot back
 * out. Reading goes through strict_json with one schema per struct: a table pairing each key with
 * its member, with a Missing mark only on character, shopCards, mode and error. The snapshot has
 * two writers: serialize_live_deck_payload appends compact text key by key, while
 * live_deck_payload_value builds an ordered JSON value from the schema. The hand-written writer
 * lists the same twelve keys in the same order as kPayloadFields.
 */
#include "live_reader/snapshot.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "common/json_write.hpp"
#include "common/strict_json.hpp"

namespace tarrow::live_reader {
namespace {

using strict_json::Field;
using strict_json::Missing;

// Declaration order: the order of the keys the writer emits and of the
// elements of the positional array form.
constexpr std::array<Field<LiveDeckPayload>, 12> kPayloadFields{{
    {"ok", &LiveDeckPayload::ok},
    {"source", &LiveDeckPayload::source},
    {"processId", &LiveDeckPayload::process_id},
    {"character", &LiveDeckPayload::character, Missing::Absent},
    {"cardCount", &LiveDeckPayload::card_count},
    {"relicCount", &LiveDeckPayload::relic_count},
    {"rewardCardCount", &LiveDeckPayload::reward_card_count},
    {"deck", &LiveDeckPayload::deck},
    {"relics", &LiveDeckPayload::relics},
    {"rewardCards", &LiveDeckPayload::reward_cards},
    {"shopCards", &LiveDeckPayload::shop_cards, Missing::Default},
    {"mode", &LiveDeckPayload::mode, Missing::Absent},
}};

constexpr std::array<Field<LiveDeckErrorPayload>, 2> kErrorFields{{
    {"ok", &LiveDeckErrorPayload::ok},
    {"error", &LiveDeckErrorPayload::error, Missing::Absent},
}};

// Each schema names its type and points at its field table; strict_json::read and to_value both
// walk it, so a new member needs a field here and its own lines in the hand-written writer.
constexpr strict_json::Schema<LiveDeckPayload> kPayloadSchema{"LiveDeckPayload", kPayloadFields};
constexpr strict_json::Schema<LiveDeckErrorPayload> kErrorSchema{"LiveDeckErrorPayload", kErrorFields};

void key(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

// An unset character or mode is written as null rather than left out, e.g. "character":null.
void optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json_write::string(out, *value);
  } else {
    out.append("null");
  }
}

}  // namespace

std::expected<LiveDeckPayload, std::string> deserialize_live_deck_payload(std::string_view text) {
  // A snapshot with ok false still parses here; live_deck_from_reply then checks ok and falls back
  // to the error schema.
  return strict_json::read(text, kPayloadSchema);
}

std::expected<LiveDeckErrorPayload, std::string> deserialize_live_deck_error_payload(std::string_view text) {
  return strict_json::read(text, kErrorSchema);
}

void serialize_live_deck_payload(const LiveDeckPayload& payload, std::string& out) {
  // Compact, every key always present, in declaration order. The keys need no
  // escaping, so they are written as they stand.
  out.push_back('{');
  key(out, "ok");
  out.append(payload.ok ? "true" : "false");
  out.push_back(',');
  key(out, "source");
  json_write::string(out, payload.source);
  out.push_back(',');
  key(out, "processId");
  // process_id is signed and the counts unsigned; "{}" writes either as plain decimal, e.g. -1 or
  // 42.
  fmt::format_to(std::back_inserter(out), "{}", payload.process_id);
  out.push_back(',');
  key(out, "character");
  optional_string(out, payload.character);
  out.push_back(',');
  key(out, "cardCount");
  fmt::format_to(std::back_inserter(out), "{}", payload.card_count);
  out.push_back(',');
  key(out, "relicCount");
  fmt::format_to(std::back_inserter(out), "{}", payload.relic_count);
  out.push_back(',');
  key(out, "rewardCardCount");
  fmt::format_to(std::back_inserter(out), "{}", payload.reward_card_count);
  out.push_back(',');
  key(out, "deck");
  json_write::string_list(out, payload.deck);
  out.push_back(',');
  key(out, "relics");
  json_write::string_list(out, payload.relics);
  out.push_back(',');
  key(out, "rewardCards");
  json_write::string_list(out, payload.reward_cards);
  out.push_back(',');
  key(out, "shopCards");
  json_write::string_list(out, payload.shop_cards);
  out.push_back(',');
  key(out, "mode");
  optional_string(out, payload.mode);
  out.push_back('}');
}

// Starts from an empty string, so the result holds exactly one JSON object.
std::string serialize_live_deck_payload(const LiveDeckPayload& payload) {
  std::string out;
  serialize_live_deck_payload(payload, out);
  return out;
}

nlohmann::ordered_json live_deck_payload_value(const LiveDeckPayload& payload) {
  // Built from the schema, not from the hand-written writer.
  return strict_json::to_value(payload, kPayloadSchema);
}

}  // namespace tarrow::live_reader
