/*
 * Reads and writes `BridgePayload` through one strict_json schema, and implements the two bridge
 * commands that read the lock-guarded states. Reading and writing share the same field table, so
 * the keys accepted are the keys written, in the same order.
 */
#include "bridge/bridge_payload.hpp"

#include <array>
#include <utility>

#include "common/json_write.hpp"
#include "common/strict_json.hpp"

namespace tarrow::bridge {
namespace {

using strict_json::Field;
using strict_json::Missing;

// Five keys must be present or the read is refused; rewardScreenActive may be left out.
constexpr std::array<Field<BridgePayload>, 6> kFields{{
    {"character", &BridgePayload::character, Missing::Refuse},
    {"act", &BridgePayload::act, Missing::Refuse},
    {"selectedCards", &BridgePayload::selected_cards, Missing::Refuse},
    {"selectedRelics", &BridgePayload::selected_relics, Missing::Refuse},
    {"rewardChoices", &BridgePayload::reward_choices, Missing::Refuse},
    {"rewardScreenActive", &BridgePayload::reward_screen_active, Missing::Default},
}};

constexpr strict_json::Schema<BridgePayload> kSchema{"BridgePayload", kFields};

}  // namespace

std::expected<BridgePayload, std::string> deserialize_bridge_payload(std::string_view text) {
  return strict_json::read(text, kSchema);
}

nlohmann::ordered_json bridge_payload_value(const BridgePayload& payload) {
  return strict_json::to_value(payload, kSchema);
}

// The payload is copied out under the lock; a poisoned lock answers like an empty state.
std::optional<BridgePayload> get_current_deck(LatestBridgePayloadState& state) {
  auto lock = state.lock();
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

std::optional<std::string> get_latest_auth_code(LatestAuthCodeState& state) {
  auto lock = state.lock();
  if (lock.poisoned()) return std::nullopt;
  // The exchange hands back the stored code and leaves the state empty, so each code is returned
  // by at most one call.
  return std::exchange(*lock, std::nullopt);
}

}  // namespace tarrow::bridge
