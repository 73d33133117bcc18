/*
 * Tests import_link, which builds a site import URL from a live-reader snapshot and a time value.
 * It also tests import_to_moorhaven, which reads a snapshot from a reader endpoint, stores it as
 * the pending import and opens or navigates the moorhaven window on that link. The parametrized
 * cases fix how the query follows from the deck, relics, reward and shop cards, character and
 * mode. The fixture tests use test::StandInReader, which serves serialized snapshots in order, and
 * the backend of test::BridgeApp, whose recorded windows and ops are checked. They also check
 * which import the site's hand-over then returns, and what is left untouched when reading or
 * opening a window fails.
 */
#include "bridge/import_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_app.hpp"
#include "common/clock.hpp"

namespace tarrow::bridge {
namespace {

using live_reader::LiveDeckPayload;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The site origin that every import link begins with.
const std::string O = test::kOrigin;

// Fills the three counts from the list sizes, so snapshots built here compare equal only when
// their lists do.
LiveDeckPayload snapshot(std::vector<std::string> deck, std::vector<std::string> relics,
                         std::vector<std::string> reward_cards) {
  LiveDeckPayload p;
  p.ok = true;
  p.source = "memory";
  p.process_id = 4242;
  p.deck = std::move(deck);
  p.relics = std::move(relics);
  p.reward_cards = std::move(reward_cards);
  p.card_count = p.deck.size();
  p.relic_count = p.relics.size();
  p.reward_card_count = p.reward_cards.size();
  return p;
}

TEST(ImportLink, WorkedExample) {
  // Worked example: the deck entries "a" and "b" join with a comma, which is then form-encoded,
  // giving "a%2Cb". The empty relics list stays "relics=", and the absent character becomes "all".
  // The one reward card selects reward-card-helper, and 42 is written as _t.
  EXPECT_EQ(import_link(snapshot({"a", "b"}, {}, {"c"}), 42),
            O + "/tools/sts2/import?deck=a%2Cb&relics=&rewardCards=c&character=all&tool=reward-card-helper"
                "&tarrow_app=1&_t=42");
}

struct LinkCase {
  // Shown in the test name.
  const char* name;
  // The snapshot passed to import_link.
  LiveDeckPayload snapshot;
  // Compared after the fixed prefix, with the fixed tail appended.
  std::string query;  // the part after "?", without tarrow_app and _t
  // Prints only the name on failure.
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

// Returns a copy of p with mode, shop cards and character replaced; by default there are no shop
// cards and no character.
LiveDeckPayload with(LiveDeckPayload p, std::optional<std::string> mode, std::vector<std::string> shop = {},
                     std::optional<std::string> character = std::nullopt) {
  p.mode = std::move(mode);
  p.shop_cards = std::move(shop);
  p.character = std::move(character);
  return p;
}

class ImportLinkCases : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ImportLinkCases, BuildsTheQuery) {
  // The time value is fixed at 7, so _t is fixed too.
  EXPECT_EQ(import_link(GetParam().snapshot, 7),
            O + "/tools/sts2/import?" + GetParam().query + "&tarrow_app=1&_t=7");
}

// The tool is chosen in order. Mode exactly "merchant" gives shop-card-helper and sends the shop
// cards as rewardCards, dropping the reward cards. Otherwise any reward entry, even an empty one,
// gives reward-card-helper. Otherwise the tool is deck-builder. An absent character becomes "all";
// a present empty one stays empty. Form encoding writes a blank as + and escapes & = + % / ' and
// ~, keeps * - . _, and writes é as its UTF-8 escapes.
INSTANTIATE_TEST_SUITE_P(
    Bridge, ImportLinkCases,
    ::testing::Values(
        LinkCase{"AtMerchantShopCardsReplaceRewards",
                 with(snapshot({"a"}, {"r"}, {"x"}), "merchant", {"s1", "s2"}),
                 "deck=a&relics=r&rewardCards=s1%2Cs2&character=all&tool=shop-card-helper"},
        LinkCase{"AtMerchantWithoutShopCards", with(snapshot({}, {}, {"x"}), "merchant"),
                 "deck=&relics=&rewardCards=&character=all&tool=shop-card-helper"},
        LinkCase{"MerchantInOtherCaseIsNotTheMerchant", with(snapshot({}, {}, {"x"}), "Merchant", {"s"}),
                 "deck=&relics=&rewardCards=x&character=all&tool=reward-card-helper"},
        LinkCase{"MerchantWithTrailingBlankIsNotTheMerchant", with(snapshot({}, {}, {}), "merchant ", {"s"}),
                 "deck=&relics=&rewardCards=&character=all&tool=deck-builder"},
        LinkCase{"OneEmptyRewardEntryCounts", with(snapshot({"a"}, {}, {""}), std::nullopt),
                 "deck=a&relics=&rewardCards=&character=all&tool=reward-card-helper"},
        LinkCase{"NoRewardsIsTheDeckBuilder", with(snapshot({"a"}, {}, {}), "combat"),
                 "deck=a&relics=&rewardCards=&character=all&tool=deck-builder"},
        LinkCase{"PresentEmptyCharacterStaysEmpty", with(snapshot({}, {}, {}), std::nullopt, {}, ""),
                 "deck=&relics=&rewardCards=&character=&tool=deck-builder"},
        LinkCase{"EntriesAreFormEncoded",
                 with(snapshot({"Perfected Strike", "a&b=c"}, {"50+%/x"}, {"é*-._~"}), std::nullopt, {},
                      "Silent One"),
                 "deck=Perfected+Strike%2Ca%26b%3Dc&relics=50%2B%25%2Fx&rewardCards=%C3%A9*-._%7E"
                 "&character=Silent+One&tool=reward-card-helper"}),
    [](const auto& info) { return info.param.name; });

// An import through a stand-in reader and the headless shell.
class Import : public ::testing::Test {
 protected:
  // Shared by the import tests; it supplies the handle, the pending import and the recording
  // backend.
  test::BridgeApp app;
};

TEST_F(Import, OpensTheSiteWindowOnTheLinkAndKeepsThePendingImport) {
  auto first = with(snapshot({"a", "b"}, {}, {"c"}), std::nullopt);
  // Serves the first snapshot's serialized text to the import.
  test::StandInReader reader({live_reader::serialize_live_deck_payload(first)});

  // Brackets the call so the _t read from the link must fall between these two second values.
  const auto before = unix_seconds_now();
  ASSERT_TRUE(import_to_moorhaven(app.handle(), *app.pending, reader.endpoint()).has_value());
  const auto after = unix_seconds_now();

  const auto w = app.backend->window("moorhaven");
  ASSERT_TRUE(w.has_value());
  const std::string prefix =
      O +
      "/tools/sts2/"
      "import?deck=a%2Cb&relics=&rewardCards=c&character=all&tool=reward-card-helper&tarrow_app=1&_t=";
  ASSERT_THAT(w->config.url, StartsWith(prefix));
  const auto t = std::stoull(w->config.url.substr(prefix.size()));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // The window is opened on the remote site, with the fixed title, size and colours checked below.
  EXPECT_TRUE(w->config.remote);
  EXPECT_EQ(w->config.title, "MoorHaven");
  EXPECT_EQ(w->config.width, 1400);
  EXPECT_EQ(w->config.height, 900);
  EXPECT_EQ(w->config.background, (shell::Rgba{11, 11, 13, 255}));
  EXPECT_EQ(w->config.webview_background, (shell::Rgba{11, 11, 13, 255}));
  // A new window records only being brought forward; the link itself is in its config.
  EXPECT_THAT(w->ops, ElementsAre("unminimize", "show", "focus"));
  // The pending import holds the snapshot that was read, ready for the site's hand-over.
  EXPECT_EQ(*app.pending->lock(), first);
}

TEST_F(Import, SecondImportNavigatesTheOpenWindowAndTheWebsiteFetchesOnlyIt) {
  auto first = with(snapshot({"a"}, {}, {}), std::nullopt);
  auto second = with(snapshot({"it's"}, {"r"}, {}), "merchant", {"s"}, "Ironclad");
  test::StandInReader reader(
      {live_reader::serialize_live_deck_payload(first), live_reader::serialize_live_deck_payload(second)});
  ASSERT_TRUE(import_to_moorhaven(app.handle(), *app.pending, reader.endpoint()).has_value());
  ASSERT_TRUE(import_to_moorhaven(app.handle(), *app.pending, reader.endpoint()).has_value());

  const auto ops = app.backend->window("moorhaven")->ops;
  // The first three ops come from the first import. The second import adds unminimize, show and
  // focus, then one navigation script.
  ASSERT_EQ(ops.size(), 7U);
  EXPECT_THAT(std::vector(ops.begin() + 3, ops.begin() + 6), ElementsAre("unminimize", "show", "focus"));
  // The quote of the entry is form-encoded, so the script needs no escape.
  EXPECT_THAT(ops[6], StartsWith("eval:window.location.replace('" + O +
                                 "/tools/sts2/import?deck=it%27s&relics=r&rewardCards=s&character=Ironclad"
                                 "&tool=shop-card-helper&tarrow_app=1&_t="));

  const std::string hand_over = "GET /site/get-import HTTP/1.1\r\nOrigin: " + O + "\r\n\r\n";
  // The site gets only the second snapshot, and only once; the next hand-over is null.
  EXPECT_EQ(app.request(hand_over), test::json_reply(live_reader::serialize_live_deck_payload(second)));
  EXPECT_EQ(app.request(hand_over), test::json_reply("null"));
}

TEST_F(Import, ReaderDownFailsWithItsTextAndTouchesNothing) {
  std::uint16_t closed_port = 0;
  {
    auto l = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    closed_port = l->port();
  }
  live_reader::ReaderEndpoint endpoint;
  endpoint.port = closed_port;
  auto kept = with(snapshot({"old"}, {}, {}), std::nullopt);
  *app.pending->lock() = kept;
  *app.latest->lock() = BridgePayload{"Ironclad", 1, {"Bash"}, {}, {}, true};

  // The read fails before anything is stored or opened, so the pending import and the window are
  // left as they were.
  const auto r = import_to_moorhaven(app.handle(), *app.pending, endpoint);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Reader server not reachable: "));
  EXPECT_EQ(*app.pending->lock(), kept);
  EXPECT_FALSE(app.backend->window("moorhaven").has_value());
}

TEST_F(Import, PoisonedPendingImportStillOpensTheLink) {
  test::StandInReader reader({live_reader::serialize_live_deck_payload(snapshot({"a"}, {}, {}))});
  // With the pending import poisoned, the link is still opened, but the import then reads as
  // empty.
  test::poison(*app.pending);
  ASSERT_TRUE(import_to_moorhaven(app.handle(), *app.pending, reader.endpoint()).has_value());
  EXPECT_TRUE(app.backend->window("moorhaven").has_value());
  EXPECT_EQ(*app.pending->lock(), std::nullopt);
}

// The snapshot is stored before the window is created, so when creation fails the error text is
// returned and the snapshot stays pending.
TEST_F(Import, WindowFailureIsReturnedAndThePendingImportKept) {
  auto snap = snapshot({"a"}, {}, {});
  test::StandInReader reader({live_reader::serialize_live_deck_payload(snap)});
  app.backend->fail_create_window("no display");
  const auto r = import_to_moorhaven(app.handle(), *app.pending, reader.endpoint());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to create MoorHaven window: no display");
  EXPECT_EQ(*app.pending->lock(), snap);
}

}  // namespace
}  // namespace tarrow::bridge
