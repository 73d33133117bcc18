/*
 * Builds the website's import link from a live deck snapshot and runs the import: read the
 * snapshot, store it as the pending import, then open the site window on the link. The snapshot is
 * stored before the window opens, so the pending import is set even when opening the window fails.
 * A failed read returns its error and leaves the pending import untouched.
 */
#include "bridge/import_link.hpp"

#include <utility>
#include <vector>

#include "bridge/site_window.hpp"
#include "bridge/website.hpp"
#include "common/clock.hpp"
#include "common/form.hpp"

namespace tarrow::bridge {
namespace {

// Entries are not escaped: a comma inside an entry reads like a separator.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // The addresses are compared to skip the comma before the first item: {"a","b"} gives "a,b",
    // and an empty list gives "".
    if (&item != &items.front()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

std::string import_link(const live_reader::LiveDeckPayload& snapshot, std::uint64_t unix_seconds) {
  // Merchant mode picks the shop helper and sends the shop cards as rewardCards; any other mode
  // picks the reward helper when there are reward cards, and the deck builder when there are none.
  const bool at_merchant = snapshot.mode == "merchant";
  std::string tool;
  if (at_merchant)
    tool = "shop-card-helper";
  else if (!snapshot.reward_cards.empty())
    tool = "reward-card-helper";
  else
    tool = "deck-builder";

  const std::vector<std::pair<std::string, std::string>> pairs{
      {"deck", joined(snapshot.deck)},
      {"relics", joined(snapshot.relics)},
      {"rewardCards", joined(at_merchant ? snapshot.shop_cards : snapshot.reward_cards)},
      {"character", snapshot.character.value_or("all")},
      {"tool", std::move(tool)},
      {"tarrow_app", "1"},
      {"_t", std::to_string(unix_seconds)},
  };
  std::string link(kWebsiteOrigin);
  link += website::kImportPath;
  link += '?';
  // Names and values are form-encoded, so the joining commas become %2C: a deck of "a" and "b"
  // appears as deck=a%2Cb.
  link += form_urlencode_pairs(pairs);
  return link;
}

std::expected<void, std::string> import_to_moorhaven(const shell::AppHandle& app,
                                                     PendingImportState& pending_import,
                                                     const live_reader::ReaderEndpoint& endpoint) {
  auto snapshot = live_reader::read_sts2_live_deck(app, endpoint);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  {
    auto lock = pending_import.lock();
    // A poisoned lock skips the write and keeps the previous pending import, yet the window is
    // still opened.
    if (!lock.poisoned()) *lock = *snapshot;
  }
  return open_moorhaven_window(app, import_link(*snapshot, unix_seconds_now()));
}

}  // namespace tarrow::bridge
