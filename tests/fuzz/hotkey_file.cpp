// The hotkey file's reader, as the app loads hotkey.json (UTF-8 text only),
// and the readers of the same setting as a command's parsed argument.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "fuzz/fuzz_app.hpp"
#include "hotkey/hotkey_config.hpp"

namespace {

// Both written forms read back as the setting they were written from.
void require_round_trip(const tarrow::hotkey::HotkeyConfig& config) {
  using namespace tarrow;
  const auto compact = hotkey::hotkey_config_from_json(hotkey::hotkey_config_value(config).dump());
  fuzz::require(compact && *compact == config, "the compact form reads back the same");
  const auto pretty_text = hotkey::hotkey_config_to_pretty_json(config);
  fuzz::require(pretty_text.has_value(), "every setting has a file form");
  const auto pretty = hotkey::hotkey_config_from_json(*pretty_text);
  fuzz::require(pretty && *pretty == config, "the file form reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  const std::string_view text = fuzz::bytes(data, size);
  if (is_valid_utf8(text)) {
    const auto config = hotkey::hotkey_config_from_json(text);
    fuzz::require(config || !config.error().empty(), "a refusal says why");
    if (config) require_round_trip(*config);
  }
  const auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  const auto config = hotkey::hotkey_config_from_value(value);
  fuzz::require(config || !config.error().empty(), "a refusal says why");
  if (config) require_round_trip(*config);
  return 0;
}
