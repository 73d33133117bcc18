// The snapshot client's reading of the bytes the companion reader sent before
// it closed the connection: a live deck or a failure text.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/utf8.hpp"
#include "fuzz/fuzz_app.hpp"
#include "live_reader/snapshot_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  using fuzz::require;
  const std::filesystem::path log = fuzz::data_dir() / "logs" / "tarrow.log";
  std::filesystem::remove(log);
  fuzz::FuzzApp app;

  const auto deck = live_reader::live_deck_from_reply(app.handle(), fuzz::bytes(data, size));
  if (deck) {
    require(deck->ok, "a live deck is one with ok true");
  } else {
    // The failure is shown to the user and written to the log as text; the
    // reader's own error text passes unchanged, even an empty one.
    require(is_valid_utf8(deck.error()), "a failure text is UTF-8");
  }
  const bool empty = !deck && deck.error() == "Empty response from reader server";
  require(std::filesystem::exists(log) == empty, "only an empty reply is logged");
  return 0;
}
