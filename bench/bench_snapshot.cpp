// Reading a large reader snapshot: the strict reader that fills the payload
// directly, against parsing the same text into a JSON document (which the
// strict reader avoids building), and writing the payload back.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "live_reader/snapshot.hpp"

namespace {

using tarrow::live_reader::LiveDeckPayload;

// A late-run deck of 500 cards with relics, rewards and a shop.
LiveDeckPayload big_payload() {
  // Ten names cycled over 500 cards; every third entry (i = 0, 3, ..., 498) gets a "+", so 167 of
  // the 500 are upgraded.
  static const char* const kCards[] = {"Strike",      "Defend",      "Bash",          "Shrug It Off",
                                       "Twin Strike", "Inflame",     "Pommel Strike", "Heavy Blade",
                                       "Offering",    "Feel No Pain"};
  LiveDeckPayload p;
  p.ok = true;
  p.source = "memory";
  p.process_id = 31337;
  p.character = "Ironclad";
  for (int i = 0; i < 500; ++i) p.deck.push_back(std::string(kCards[i % 10]) + (i % 3 == 0 ? "+" : ""));
  for (int i = 0; i < 40; ++i) p.relics.push_back("Relic " + std::to_string(i));
  p.reward_cards = {"Inflame", "Anger", "Clothesline"};
  p.shop_cards = {"Offering", "Barricade", "Corruption", "Limit Break", "Demon Form"};
  p.mode = "merchant";
  // The counts are set from the lists just filled, so they agree with what the payload carries.
  p.card_count = p.deck.size();
  p.relic_count = p.relics.size();
  p.reward_card_count = p.reward_cards.size();
  return p;
}

// A function-local static: the text is serialized once, on the first call, outside every timed
// loop, and all three benchmarks read the same bytes.
const std::string& big_text() {
  static const std::string text = tarrow::live_reader::serialize_live_deck_payload(big_payload());
  return text;
}

void BM_StrictRead(benchmark::State& state) {
  const std::string& text = big_text();
  for (auto _ : state) {
    auto payload = tarrow::live_reader::deserialize_live_deck_payload(text);
    // A failed read ends the benchmark with the reader's message instead of timing a failing path.
    if (!payload) state.SkipWithError(payload.error().c_str());
    benchmark::DoNotOptimize(payload);
  }
  // Throughput is iterations times the text length, so the strict reader and the JSON parse report
  // comparable bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRead);

void BM_JsonDomParse(benchmark::State& state) {
  const std::string& text = big_text();
  for (auto _ : state) {
    // Builds the full JSON document tree that the strict reader never makes; this is the baseline
    // it is measured against.
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonDomParse);

void BM_Write(benchmark::State& state) {
  const LiveDeckPayload payload = big_payload();
  std::string out;
  for (auto _ : state) {
    // The same string is reused each pass; clearing it first means each pass writes one payload
    // rather than appending to the previous one.
    out.clear();
    tarrow::live_reader::serialize_live_deck_payload(payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Because out is cleared at the start of each pass, its size after the loop is one payload's
  // length, and zero if the loop never ran.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write);

}  // namespace

BENCHMARK_MAIN();
