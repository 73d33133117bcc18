// The bridge's answer to the bytes of one request, as the single read of a
// connection hands them over, in an app with an import waiting.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_app.hpp"
#include "live_reader/snapshot.hpp"

namespace {

tarrow::live_reader::LiveDeckPayload waiting_import() {
  tarrow::live_reader::LiveDeckPayload p;
  p.ok = true;
  p.source = "memory";
  p.process_id = 4242;
  p.character = "Defect";
  p.card_count = 2;
  p.deck = {"Zap", "Dualcast \"+\""};
  p.mode = "run";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  using fuzz::require;
  fuzz::FuzzApp app;
  const auto import = waiting_import();
  *app.pending->lock() = import;
  auto context = app.context();

  const std::string reply = bridge::handle_bridge_request(context, fuzz::bytes(data, size));
  const std::string_view body = fuzz::checked_reply(reply);

  // The import is handed over whole, once, or stays waiting.
  const bool handed_over = !app.pending->lock()->has_value();
  if (handed_over) {
    const auto read = live_reader::deserialize_live_deck_payload(body);
    require(read && *read == import, "the import handed over reads back as the one waiting");
  }
  // An acknowledged post stored its payload and told the pages.
  if (body == "{\"ok\":true}\n") {
    require(app.latest->lock()->has_value(), "an acknowledged payload is stored");
    require(app.backend->events().size() == 1, "an acknowledged payload is sent to the pages");
  }
  return 0;
}
