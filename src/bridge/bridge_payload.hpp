// Reward-screen state posted to the bridge, and the four bridge and sign-in
// states.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "live_reader/snapshot.hpp"

namespace tarrow::bridge {

inline constexpr std::string_view kBridgePayloadEvent = "bridge-payload-updated";
// Sent to the main window's page with {code} when the sign-in callback stores a code.
inline constexpr std::string_view kAuthSuccessEvent = "auth-success";

struct BridgePayload {
  std::string character;
  std::int32_t act = 0;
  std::vector<std::string> selected_cards;
  std::vector<std::string> selected_relics;
  std::vector<std::string> reward_choices;
  bool reward_screen_active = false;
  bool operator==(const BridgePayload&) const = default;
};

std::expected<BridgePayload, std::string> deserialize_bridge_payload(std::string_view text);
// The compact object, every key in table order, as a command answers with it
// and the payload event carries it.
nlohmann::ordered_json bridge_payload_value(const BridgePayload& payload);

// latest_bridge_payload: replaced by each accepted post.
struct LatestBridgePayloadState : Guarded<std::optional<BridgePayload>> {};
// pending_import: the snapshot of the last import, until the website takes it.
struct PendingImportState : Guarded<std::optional<live_reader::LiveDeckPayload>> {};
// The latest sign-in code, taken out by get_latest_auth_code.
struct LatestAuthCodeState : Guarded<std::optional<std::string>> {};
// last_site_url: the last website page the site window's guard let in.
struct LastSiteUrlState : Guarded<std::optional<std::string>> {};

// Commands. get_current_deck and get_latest_payload share this body: a copy of
// the latest payload, or nothing (also when the lock is poisoned).
std::optional<BridgePayload> get_current_deck(LatestBridgePayloadState& state);
// Takes the stored code out; nothing when none is stored or the lock is poisoned.
std::optional<std::string> get_latest_auth_code(LatestAuthCodeState& state);

}  // namespace tarrow::bridge
