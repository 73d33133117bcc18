// The companion reader's two replies: a deck snapshot and an error reply.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::live_reader {

struct LiveDeckPayload {
  bool ok = false;
  std::string source;
  std::int64_t process_id = 0;
  std::optional<std::string> character;
  std::uint64_t card_count = 0;
  std::uint64_t relic_count = 0;
  std::uint64_t reward_card_count = 0;
  std::vector<std::string> deck;
  std::vector<std::string> relics;
  std::vector<std::string> reward_cards;
  std::vector<std::string> shop_cards;
  std::optional<std::string> mode;
  bool operator==(const LiveDeckPayload&) const = default;
};

struct LiveDeckErrorPayload {
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const LiveDeckErrorPayload&) const = default;
};

std::expected<LiveDeckPayload, std::string> deserialize_live_deck_payload(std::string_view text);
std::expected<LiveDeckErrorPayload, std::string> deserialize_live_deck_error_payload(std::string_view text);
// Appends the compact JSON of the payload: all twelve keys, in order.
void serialize_live_deck_payload(const LiveDeckPayload& payload, std::string& out);
std::string serialize_live_deck_payload(const LiveDeckPayload& payload);
// The same object as a JSON value, for a command's answer.
nlohmann::ordered_json live_deck_payload_value(const LiveDeckPayload& payload);

}  // namespace tarrow::live_reader
