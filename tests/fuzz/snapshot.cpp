// The readers of the companion reader's two replies: the deck snapshot and
// the error reply.
#include "live_reader/snapshot.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_app.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  using fuzz::require;
  const std::string_view text = fuzz::bytes(data, size);
  // Both readers get the same bytes; the error-reply reader must either accept them or return a
  // refusal whose text is not empty.
  const auto error = live_reader::deserialize_live_deck_error_payload(text);
  require(error || !error.error().empty(), "a refusal says why");
  const auto snapshot = live_reader::deserialize_live_deck_payload(text);
  if (!snapshot) {
    require(!snapshot.error().empty(), "a refusal says why");
    return 0;
  }
  // The accepted snapshot is written out and read again; equality with the first reading shows the
  // writer keeps everything the reader takes in.
  const auto again =
      live_reader::deserialize_live_deck_payload(live_reader::serialize_live_deck_payload(*snapshot));
  require(again && *again == *snapshot, "an accepted snapshot written out reads back the same");
  return 0;
}
