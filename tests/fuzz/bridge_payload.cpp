// The reader of the reward-screen payload that pages post to the bridge.
#include "bridge/bridge_payload.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_app.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  const auto text = fuzz::bytes(data, size);
  const auto payload = bridge::deserialize_bridge_payload(text);
  // No JSON text holds a raw NUL byte, wherever it stands.
  fuzz::require(!payload || text.find('\0') == std::string_view::npos, "a text with a NUL byte is refused");
  if (!payload) {
    fuzz::require(!payload.error().empty(), "a refusal says why");
    return 0;
  }
  const auto again = bridge::deserialize_bridge_payload(bridge::bridge_payload_value(*payload).dump());
  fuzz::require(again && *again == *payload, "an accepted payload written out reads back the same");
  return 0;
}
