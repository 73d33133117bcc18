/*
 * Drives the bridge server through test::BridgeApp, which passes raw HTTP request text to the
 * server and returns the bytes it writes back. Each reply is compared whole against helpers such
 * as test::refusal, test::kAck and test::text_reply. The tests then inspect the state BridgeApp
 * shares with the server (latest payload, pending import, auth code, last site URL) and the events
 * and windows recorded by its backend. Parametrized suites cover routing, the Origin and Host
 * checks, decoding of the sign-in callback's query, fetch metadata and the return path. Other
 * tests poison shared locks to check that the server still answers. The last group serves over
 * real loopback sockets to check the single read, timeouts, thread start-up and bind failure.
 */
#include "bridge/bridge_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/site_window.hpp"
#include "bridge_app.hpp"
#include "live_reader/snapshot.hpp"
#include "support/output_capture.hpp"

namespace tarrow::bridge {
namespace {

using test::BridgeApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The site origin: the Origin checks accept only this exact text, and every link the moorhaven
// window is sent to begins with it.
const std::string O = test::kOrigin;
// The whole reply for any callback that accepts a code, including when the window afterward cannot
// be opened or redirected.
const std::string kAuthSuccess = test::text_reply("Auth success. You can close this tab.");

// A minimal successful snapshot. The site-route tests store it as the pending import and compare
// it both with the hand-over reply and with what is left afterward, so each call must return an
// equal value.
live_reader::LiveDeckPayload pending_snapshot() {
  live_reader::LiveDeckPayload p;
  p.ok = true;
  p.source = "memory";
  p.deck = {"Bash"};
  p.card_count = 1;
  return p;
}

// --- Routing and the exact replies

struct RouteCase {
  // Shown as the case's name; PrintTo prints only this instead of the raw request bytes.
  const char* name;
  // The raw bytes written to the server, headers and body included.
  std::string request;
  // The exact expected reply; a change to any header or status text fails the case.
  std::string reply;
  // Keeps gtest from dumping the long request strings when a case fails.
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class Route : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Route, AnswersExactly) {
  BridgeApp app;
  // The capture keeps the progress lines out of the test output; its text is released and dropped,
  // not checked.
  tarrow::testing::OutputCapture out(tarrow::testing::OutputCapture::kStdout);  // the routes' progress lines
  const std::string reply = app.request(GetParam().request);
  (void)out.release();
  EXPECT_EQ(reply, GetParam().reply);
}

// The cases show how a route is picked: "OPTIONS" followed by a blank or more text is a preflight,
// even from a foreign origin. "POST /site/ping", "GET /site/get-import" and "GET /auth/callback"
// match as prefixes, so "pingpong", "get-imports" and "callbackX" still match. Any other request,
// including bare or lowercase OPTIONS and GET of the ping path, is a payload post. Its body must
// follow a CRLF blank line and be one JSON object, with optional trailing CRLF. Unknown members,
// deep nesting and lone surrogates are tolerated. A second object, a missing body, or bare LF line
// ends refuse.
INSTANTIATE_TEST_SUITE_P(
    Bridge, Route,
    ::testing::Values(
        RouteCase{"Preflight", "OPTIONS /site/ping HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n",
                  test::preflight()},
        RouteCase{"PreflightWithoutLineFeed", "OPTIONS *", test::preflight()},
        RouteCase{"BareOptionsIsAPayloadPost", "OPTIONS", test::refusal()},
        RouteCase{"LowerCaseOptionsIsAPayloadPost", "options / HTTP/1.1\r\n\r\n", test::refusal()},
        RouteCase{"Ping", "POST /site/ping HTTP/1.1\r\n\r\n", test::text_reply("OK")},
        RouteCase{"PingPrefixIsEnough", "POST /site/pingpong HTTP/1.1\r\n\r\n", test::text_reply("OK")},
        RouteCase{"GetPingIsAPayloadPost", "GET /site/ping HTTP/1.1\r\n\r\n", test::refusal()},
        RouteCase{"HandOverWithNothingPending", "GET /site/get-import HTTP/1.1\r\n\r\n",
                  test::json_reply("null")},
        RouteCase{"HandOverWithQuery", "GET /site/get-import?x=1 HTTP/1.1\r\n\r\n", test::json_reply("null")},
        RouteCase{"HandOverPrefixIsEnough", "GET /site/get-imports", test::json_reply("null")},
        RouteCase{"CallbackWithFurtherLetters", "GET /auth/callbackX?code=1 HTTP/1.1\r\n\r\n", kAuthSuccess},
        RouteCase{"CallbackWithoutQuery", "GET /auth/callback HTTP/1.1\r\n\r\n",
                  test::text_reply("Missing auth code.")},
        RouteCase{"PayloadPost", test::post(test::kPayloadBody), test::kAck},
        RouteCase{"AnyMethodAndPathPosts", "PUT /whatever?x HTTP/1.0\r\n\r\n" + test::kPayloadBody,
                  test::kAck},
        RouteCase{"PayloadFollowedByCrLf", test::post(test::kPayloadBody + "\r\n"), test::kAck},
        RouteCase{"PayloadWithUnknownMembersNestedDeepOrHoldingLoneSurrogates",
                  test::post(R"({"x":)" + std::string(2000, '[') + std::string(2000, ']') +
                             R"(,"y":"\udc00",)" + test::kPayloadBody.substr(1)),
                  test::kAck},
        RouteCase{"PayloadFollowedBySecondObject", test::post(test::kPayloadBody + "{}"), test::refusal()},
        RouteCase{"HeadersWithoutBody", "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n", test::refusal()},
        RouteCase{"NoBlankLineMeansNoBody", "POST / HTTP/1.1\r\n" + test::kPayloadBody, test::refusal()},
        RouteCase{"BareLineFeedsStartNoBody", "POST / HTTP/1.1\nHost: 127.0.0.1\n\n" + test::kPayloadBody,
                  test::refusal()}),
    [](const auto& info) { return info.param.name; });

// Pins the acknowledgement's total size and its 12-byte body length, and shows that a payload post
// gets no Access-Control headers.
TEST(Replies, AcknowledgementIs102BytesWithContentLength12) {
  BridgeApp app;
  const std::string ack = app.request(test::post(test::kPayloadBody));
  EXPECT_EQ(ack.size(), 102U);
  EXPECT_THAT(ack, HasSubstr("\r\nContent-Length: 12\r\n"));
  EXPECT_THAT(ack, Not(HasSubstr("Access-Control")));
}

// --- Origin check of the site routes and the Host check of every route

struct HeaderCase {
  // Shown in the test name.
  const char* name;
  // Extra header lines, each ending in CRLF, placed between the request line and the blank line.
  std::string headers;
  // Whether both site routes should serve these headers.
  bool served;
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class SiteRouteHeaders : public ::testing::TestWithParam<HeaderCase> {};

// The same headers go to ping and to the hand-over. A served hand-over replies with the serialized
// pending snapshot and empties it. A refused one must leave the snapshot in place, so the header
// checks run before the pending import is taken.
TEST_P(SiteRouteHeaders, ServeOrRefuseAndKeepThePendingImport) {
  BridgeApp app;
  *app.pending->lock() = pending_snapshot();
  const auto& c = GetParam();

  const std::string ping = app.request("POST /site/ping HTTP/1.1\r\n" + c.headers + "\r\n");
  const std::string hand_over = app.request("GET /site/get-import HTTP/1.1\r\n" + c.headers + "\r\n");
  if (c.served) {
    EXPECT_EQ(ping, test::text_reply("OK"));
    EXPECT_EQ(hand_over, test::json_reply(live_reader::serialize_live_deck_payload(pending_snapshot())));
    EXPECT_EQ(*app.pending->lock(), std::nullopt);
  } else {
    EXPECT_EQ(ping, test::refusal());
    EXPECT_EQ(hand_over, test::refusal());
    EXPECT_EQ(*app.pending->lock(), pending_snapshot());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, SiteRouteHeaders,
    ::testing::Values(
        HeaderCase{"NoOrigin", "Host: 127.0.0.1:48721\r\n", true},
        HeaderCase{"WebsiteOrigin", "Origin: " + O + "\r\n", true},
        HeaderCase{"LowerCaseNameAndBlanksAround", "origin: \t" + O + " \t\r\n", true},
        HeaderCase{"ForeignOrigin", "Origin: https://evil.example\r\n", false},
        HeaderCase{"ForeignOriginLowerCaseName", "origin: https://evil.example\r\n", false},
        HeaderCase{"OriginInOtherLetterCase", "Origin: " + test::upper(O) + "\r\n", false},
        HeaderCase{"OriginWithTrailingSlash", "Origin: " + O + "/\r\n", false},
        HeaderCase{"OriginOfPlainHttp", "Origin: http://" + test::expected_host() + "\r\n", false},
        HeaderCase{"NullOrigin", "Origin: null\r\n", false},
        HeaderCase{"SecondOriginForeign", "Origin: " + O + "\r\nOrigin: https://evil.example\r\n", false},
        HeaderCase{"LoopbackHostWithPort", "Host: 127.0.0.1:48721\r\nOrigin: " + O + "\r\n", true},
        HeaderCase{"LocalhostInAnyCase", "HOST: LocalHost:8080\r\n", true},
        HeaderCase{"LocalhostWithoutPort", "Host: localhost\r\n", true},
        HeaderCase{"RebindingHost", "Host: attacker.example:48721\r\nOrigin: " + O + "\r\n", false},
        HeaderCase{"HostBeginningWithLoopback", "Host: 127.0.0.1.attacker.example\r\n", false},
        HeaderCase{"HostWithNonNumericPort", "host: localhost:http\r\n", false}),
    [](const auto& info) { return info.param.name; });

// A foreign Host refuses the preflight, a payload post and a callback alike. The checks below show
// the refusal comes before any effect: nothing is stored in latest or auth_code, no event is
// emitted and no window is opened.
TEST(HostCheck, ForeignHostChangesNothingOnAnyRoute) {
  BridgeApp app;
  const std::string foreign = "Host: attacker.example\r\n";
  EXPECT_EQ(app.request("OPTIONS / HTTP/1.1\r\n" + foreign + "\r\n"), test::refusal());
  EXPECT_EQ(app.request("POST / HTTP/1.1\r\n" + foreign + "\r\n" + test::kPayloadBody), test::refusal());
  EXPECT_EQ(app.request("GET /auth/callback?code=abc HTTP/1.1\r\n" + foreign + "\r\n"), test::refusal());
  EXPECT_EQ(*app.latest->lock(), std::nullopt);
  EXPECT_EQ(*app.auth_code->lock(), std::nullopt);
  EXPECT_TRUE(app.backend->events().empty());
  EXPECT_FALSE(app.backend->window("moorhaven").has_value());
}

// --- Payload posts

TEST(PayloadPost, StoresAndEmitsEachAcceptedPayloadInOrder) {
  BridgeApp app;
  // Carries an unknown member "extra", which must not reach the emitted event.
  const std::string second_body =
      R"({"character":"Silent","act":3,"selectedCards":[],"selectedRelics":["Ring"],"rewardChoices":[],"extra":{"a":1}})";
  EXPECT_EQ(app.request(test::post(test::kPayloadBody)), test::kAck);
  // A JSON array is refused, and it is left out of the events checked below.
  EXPECT_EQ(app.request(test::post("[1]")), test::refusal());
  EXPECT_EQ(app.request(test::post(second_body)), test::kAck);

  // Only the two accepted posts emit, in the order they were posted.
  const auto events = app.backend->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].event, "bridge-payload-updated");
  EXPECT_EQ(events[0].payload, shell::Json::parse(test::kPayloadBody));
  EXPECT_EQ(events[1].event, "bridge-payload-updated");
  // The event carries the normalized payload, not the posted text: "extra" is dropped and the
  // absent rewardScreenActive becomes false.
  EXPECT_EQ(events[1].payload, shell::Json::parse(R"({"character":"Silent","act":3,"selectedCards":[],)"
                                                  R"("selectedRelics":["Ring"],"rewardChoices":[],)"
                                                  R"("rewardScreenActive":false})"));
  // latest keeps only the most recent accepted payload; the first one is replaced.
  EXPECT_EQ(get_current_deck(*app.latest), (BridgePayload{"Silent", 3, {}, {"Ring"}, {}, false}));
}

// A browser names the posting page's origin; the local client sends none.
TEST(PayloadPost, OnlyTheWebsiteOrTheLocalClientMayPost) {
  BridgeApp app;
  // Builds a post with the given Origin and the standard payload body.
  const auto post_from = [&](const std::string& origin) {
    return app.request("POST / HTTP/1.1\r\nOrigin: " + origin + "\r\n\r\n" + test::kPayloadBody);
  };
  // The same exact-match rule as the site routes: refused posts leave latest empty and emit
  // nothing.
  EXPECT_EQ(post_from("https://evil.example"), test::refusal());
  EXPECT_EQ(post_from("null"), test::refusal());
  EXPECT_EQ(post_from(test::upper(O)), test::refusal());
  EXPECT_EQ(*app.latest->lock(), std::nullopt);
  EXPECT_TRUE(app.backend->events().empty());

  // Both the website's origin and a post with no Origin header are accepted, so two events follow.
  EXPECT_EQ(post_from(O), test::kAck);
  EXPECT_EQ(app.request(test::post(test::kPayloadBody)), test::kAck);
  EXPECT_EQ(app.backend->events().size(), 2U);
}

TEST(PayloadPost, PoisonedStateStillEmitsAndAcknowledges) {
  // After latest is poisoned, the post is still acknowledged and emitted, but latest then reads as
  // empty.
  BridgeApp app;
  test::poison(*app.latest);
  EXPECT_EQ(app.request(test::post(test::kPayloadBody)), test::kAck);
  EXPECT_EQ(app.backend->events().size(), 1U);
  EXPECT_EQ(*app.latest->lock(), std::nullopt);
}

TEST(HandOver, PoisonedPendingImportAnswersNull) {
  // A poisoned pending import is answered with null rather than with the snapshot stored before.
  BridgeApp app;
  *app.pending->lock() = pending_snapshot();
  test::poison(*app.pending);
  EXPECT_EQ(app.request("GET /site/get-import HTTP/1.1\r\n\r\n"), test::json_reply("null"));
}

// --- Sign-in callback

struct CallbackCase {
  // Shown in the test name.
  const char* name;
  // The request target, path and query, sent with a loopback Host.
  std::string target;
  // The code expected in auth_code afterward; nullopt when the callback should find none.
  std::optional<std::string> stored;
  std::string link_query;  // the webview-auth link's query, when a code was stored
  friend void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }
};

class Callback : public ::testing::TestWithParam<CallbackCase> {};

// stderr must stay empty and stdout carries exactly two progress lines. When a code is stored, the
// moorhaven window opens on the webview-auth page with the code encoded again. last_url stays
// empty, so that page is never remembered as the site URL.
TEST_P(Callback, StoresTheCodeAndOpensTheFinishingPage) {
  const auto& c = GetParam();
  BridgeApp app;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::string reply = app.request("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:48721\r\n\r\n");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(*app.auth_code->lock(), c.stored);
  EXPECT_EQ(err, "");
  if (c.stored) {
    EXPECT_EQ(reply, kAuthSuccess);
    const auto w = app.backend->window("moorhaven");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->config.url, O + "/tarrow/webview-auth?" + c.link_query);
    EXPECT_EQ(out, "Tarrow auth callback received\nMoorhaven window redirected for auth\n");
    // The finishing page does not become the last site URL.
    EXPECT_EQ(app.last_url(), std::nullopt);
  } else {
    EXPECT_EQ(reply, test::text_reply("Missing auth code."));
    EXPECT_FALSE(app.backend->window("moorhaven").has_value());
    EXPECT_EQ(out, "Tarrow auth callback received\nAuth callback missing code\n");
  }
}

// Worked example "a%20b+c%2Bd": %20 and + decode to blanks and %2B to a plus, giving "a b c+d".
// Encoding again writes blanks as + and the plus as %2B, giving "code=a+b+c%2Bd". Names are
// percent-decoded before they are compared, and only the first name exactly equal to "code"
// counts. A bare "code" gives an empty code. A bad escape such as %zz stays literal, invalid UTF-8
// becomes U+FFFD, and anything after "#" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Bridge, Callback,
    ::testing::Values(
        CallbackCase{"Plain", "/auth/callback?code=abc123", "abc123", "code=abc123"},
        CallbackCase{"FirstOfTwoCodes", "/auth/callback?state=s&code=first&code=second", "first",
                     "code=first"},
        CallbackCase{"EscapedBlankAndPlusAreBlanks", "/auth/callback?code=a%20b+c%2Bd", "a b c+d",
                     "code=a+b+c%2Bd"},
        CallbackCase{"NameWithoutEqualsIsAnEmptyCode", "/auth/callback?code", "", "code="},
        CallbackCase{"EmptyValue", "/auth/callback?x=1&code=&code=2", "", "code="},
        CallbackCase{"EscapedName", "/auth/callback?co%64e=z", "z", "code=z"},
        CallbackCase{"InvalidUtf8BecomesReplacement", "/auth/callback?code=a%FFb",
                     "a\xEF\xBF\xBD"
                     "b",
                     "code=a%EF%BF%BDb"},
        CallbackCase{"RawCharactersBrowsersSend", "/auth/callback?code=a|b^c{d}%zz", "a|b^c{d}%zz",
                     "code=a%7Cb%5Ec%7Bd%7D%25zz"},
        CallbackCase{"FragmentIsNotQuery", "/auth/callback?code=q#code=f", "q", "code=q"},
        CallbackCase{"NoQuery", "/auth/callback", std::nullopt, ""},
        CallbackCase{"EmptyQuery", "/auth/callback?", std::nullopt, ""},
        CallbackCase{"EmptyQueryThenFragment", "/auth/callback?#", std::nullopt, ""},
        CallbackCase{"EmptyQueryThenFragmentWithCode", "/auth/callback?#code=q", std::nullopt, ""},
        CallbackCase{"OnlyOtherNames", "/auth/callback?codes=1&xcode=2&Code=3", std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

// How the request was made, as browsers say it: only a top-level navigation
// (or a client that says nothing) may deliver a code.
struct FetchMetadataCase {
  const char* name;
  // Sec-Fetch-* header lines sent with the callback.
  std::string headers;
  // Whether the callback should accept its code.
  bool served;
  friend void PrintTo(const FetchMetadataCase& c, std::ostream* os) { *os << c.name; }
};

class CallbackFetchMetadata : public ::testing::TestWithParam<FetchMetadataCase> {};

// A refused callback gets the refusal reply, stores no code and opens no window; the progress
// lines are captured and dropped.
TEST_P(CallbackFetchMetadata, OnlyNavigationsStoreTheCode) {
  const auto& c = GetParam();
  BridgeApp app;
  ::testing::internal::CaptureStdout();
  const std::string reply = app.request("GET /auth/callback?code=planted HTTP/1.1\r\n" + c.headers + "\r\n");
  (void)::testing::internal::GetCapturedStdout();
  if (c.served) {
    EXPECT_EQ(reply, kAuthSuccess);
    EXPECT_EQ(*app.auth_code->lock(), std::optional<std::string>("planted"));
    EXPECT_TRUE(app.backend->window("moorhaven").has_value());
  } else {
    EXPECT_EQ(reply, test::refusal());
    EXPECT_EQ(*app.auth_code->lock(), std::nullopt);
    EXPECT_FALSE(app.backend->window("moorhaven").has_value());
  }
}

// Served when there are no Sec-Fetch headers, or when Sec-Fetch-Mode is exactly "navigate" after
// trimming and Sec-Fetch-Dest, if present, is "document". A cors or no-cors mode, an iframe
// destination, or "Navigate" in other letter case refuses.
INSTANTIATE_TEST_SUITE_P(
    Bridge, CallbackFetchMetadata,
    ::testing::Values(
        FetchMetadataCase{"NoHeaders", "", true},
        FetchMetadataCase{"Navigation", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", true},
        FetchMetadataCase{"NavigationModeAlone", "sec-fetch-mode:  navigate \r\n", true},
        FetchMetadataCase{"ImageOrScriptLoad", "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", false},
        FetchMetadataCase{"Fetch", "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", false},
        FetchMetadataCase{"NoCorsModeAlone", "Sec-Fetch-Mode: no-cors\r\n", false},
        FetchMetadataCase{"FrameNavigation", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", false},
        FetchMetadataCase{"ModeInOtherLetterCase", "Sec-Fetch-Mode: Navigate\r\n", false}),
    [](const auto& info) { return info.param.name; });

struct ReturnCase {
  // Shown in the test name.
  const char* name;
  // Seeded into last_site_url before the callback runs.
  std::optional<std::string> last_site_url;
  // The query the webview-auth link must carry.
  std::string link_query;
  friend void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }
};

class CallbackReturnPath : public ::testing::TestWithParam<ReturnCase> {};

// Besides the link, the test checks that the callback leaves last_site_url unchanged.
TEST_P(CallbackReturnPath, CarriesThePageBeforeSignIn) {
  BridgeApp app;
  *app.last_site_url->lock() = GetParam().last_site_url;
  tarrow::testing::OutputCapture out(tarrow::testing::OutputCapture::kStdout);
  EXPECT_EQ(app.request("GET /auth/callback?code=c HTTP/1.1\r\n\r\n"), kAuthSuccess);
  (void)out.release();
  EXPECT_EQ(app.backend->window("moorhaven")->config.url,
            O + "/tarrow/webview-auth?" + GetParam().link_query);
  EXPECT_EQ(app.last_url(), GetParam().last_site_url);
}

// return_to is the last URL's path, query and fragment, percent-encoded as one value. Existing
// escapes are encoded again: "/a%20b?#top" becomes "%2Fa%2520b%3F%23top". An origin with no path
// gives "/". A URL that cannot be parsed gives no return_to at all.
INSTANTIATE_TEST_SUITE_P(
    Bridge, CallbackReturnPath,
    ::testing::Values(ReturnCase{"NoLastUrl", std::nullopt, "code=c"},
                      ReturnCase{"PathAndQuery", O + "/tools/sts2/reward-card-helper?tarrow_app=1",
                                 "code=c&return_to=%2Ftools%2Fsts2%2Freward-card-helper%3Ftarrow_app%3D1"},
                      ReturnCase{"OriginAloneIsTheRoot", O, "code=c&return_to=%2F"},
                      ReturnCase{"EmptyQueryAndFragmentKept", O + "/a%20b?#top",
                                 "code=c&return_to=%2Fa%2520b%3F%23top"},
                      ReturnCase{"CharactersTheWebViewKeeps", O + "/tools/a|b?ids[]=1#x#y",
                                 "code=c&return_to=%2Ftools%2Fa%7Cb%3Fids%5B%5D%3D1%23x%23y"},
                      ReturnCase{"UnparsableLastUrl", std::string("not a url"), "code=c"}),
    [](const auto& info) { return info.param.name; });

// A poisoned last_site_url only drops return_to. A poisoned auth_code means the code is not kept
// (it reads as empty), yet the window is still sent to the webview-auth page.
TEST(CallbackStates, PoisonedLastUrlGivesNoReturnPathAndPoisonedCodeStillRedirects) {
  BridgeApp app;
  *app.last_site_url->lock() = O + "/tools/lol";
  test::poison(*app.last_site_url);
  test::poison(*app.auth_code);
  tarrow::testing::OutputCapture out(tarrow::testing::OutputCapture::kStdout);
  EXPECT_EQ(app.request("GET /auth/callback?code=c HTTP/1.1\r\n\r\n"), kAuthSuccess);
  (void)out.release();
  EXPECT_EQ(app.backend->window("moorhaven")->config.url, O + "/tarrow/webview-auth?code=c");
  EXPECT_EQ(*app.auth_code->lock(), std::nullopt);
}

TEST(CallbackStates, OpenWindowIsSentToTheFinishingPage) {
  BridgeApp app;
  ASSERT_TRUE(open_moorhaven_window(app.handle(), O + "/tools/lol").has_value());
  tarrow::testing::OutputCapture out(tarrow::testing::OutputCapture::kStdout);
  EXPECT_EQ(app.request("GET /auth/callback?code=c HTTP/1.1\r\n\r\n"), kAuthSuccess);
  (void)out.release();
  EXPECT_EQ(app.backend->window("moorhaven")->ops.back(),
            "eval:window.location.replace('" + O + "/tarrow/webview-auth?code=c&return_to=%2Ftools%2Flol')");
}

// If the window cannot be created, the reply still reports success and the stderr line names the
// failure without the code. The code stays in auth_code for a later poll.
TEST(CallbackStates, WindowFailureIsPrintedWithoutTheCodeAndTheCodeKept) {
  BridgeApp app;
  app.backend->fail_create_window("no display");
  tarrow::testing::OutputCapture out_capture(tarrow::testing::OutputCapture::kStdout);
  tarrow::testing::OutputCapture err_capture(tarrow::testing::OutputCapture::kStderr);
  const std::string reply = app.request("GET /auth/callback?code=s3cr3t HTTP/1.1\r\n\r\n");
  const std::string err = err_capture.release();
  const std::string out = out_capture.release();
  EXPECT_EQ(reply, kAuthSuccess);
  EXPECT_EQ(out, "Tarrow auth callback received\n");
  EXPECT_EQ(err, "Failed to redirect moorhaven window: Failed to create MoorHaven window: no display\n");
  EXPECT_EQ(*app.auth_code->lock(), std::optional<std::string>("s3cr3t"));
}

// The server announces the code to the main window and clears auth_code only while it still holds
// the code announced. drain runs the queued work.
TEST(CallbackStates, TheMainViewHearsOfTheCodeWhichIsThenNoLongerKept) {
  BridgeApp app;
  tarrow::testing::OutputCapture out(
      tarrow::testing::OutputCapture::kStdout);  // the callback's progress lines
  EXPECT_EQ(app.request("GET /auth/callback?code=c1 HTTP/1.1\r\n\r\n"), kAuthSuccess);
  // A newer code comes before the page has heard of the first: only the
  // code that the page heard of is taken.
  *app.auth_code->lock() = "c2";
  // auth_code now holds c2, not the announced c1, so it is left alone.
  app.backend->drain();
  EXPECT_EQ(*app.auth_code->lock(), std::optional<std::string>("c2"));
  EXPECT_EQ(app.request("GET /auth/callback?code=c3 HTTP/1.1\r\n\r\n"), kAuthSuccess);
  app.backend->drain();
  EXPECT_EQ(*app.auth_code->lock(), std::nullopt);
  // The main window heard c1 and c3 only, in that order; c2 was never announced.
  const auto heard = app.backend->window("main")->received;
  ASSERT_EQ(heard.size(), 2U);
  EXPECT_EQ(heard[0].event, "auth-success");
  EXPECT_EQ(heard[0].payload, (shell::Json{{"code", "c1"}}));
  EXPECT_EQ(heard[1].payload, (shell::Json{{"code", "c3"}}));
  // Without a main window nobody hears it, and the code waits for a poll.
  app.backend->request_close("main");
  EXPECT_EQ(app.request("GET /auth/callback?code=c4 HTTP/1.1\r\n\r\n"), kAuthSuccess);
  app.backend->drain();
  EXPECT_EQ(*app.auth_code->lock(), std::optional<std::string>("c4"));
}

// --- Over real sockets

class OverSockets : public ::testing::Test {
 protected:
  BridgeApp app;
};

// test::exchange reads until end of stream, so equal replies also show the connection was closed
// after each one. The two posts emit in the order sent, and latest ends on the second.
TEST_F(OverSockets, RepliesAreWrittenWholeAndConnectionsClosed) {
  const auto port = test::serve_on_free_port(app.context());
  EXPECT_EQ(test::exchange(port, "POST /site/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            test::text_reply("OK"));
  EXPECT_EQ(test::exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n"), test::preflight());
  EXPECT_EQ(test::exchange(port, test::post(test::kPayloadBody)), test::kAck);
  EXPECT_EQ(test::exchange(port, test::post(R"({"character":"Silent","act":1,"selectedCards":[],)"
                                            R"("selectedRelics":[],"rewardChoices":[]})")),
            test::kAck);
  const auto events = app.backend->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].payload["character"], "Ironclad");
  EXPECT_EQ(events[1].payload["character"], "Silent");
  EXPECT_EQ(get_current_deck(*app.latest)->character, "Silent");
}

TEST_F(OverSockets, OneReadOfAtMost8192Bytes) {
  const auto port = test::serve_on_free_port(app.context());
  // A post of exactly 8192 bytes fits; one byte more is cut inside the JSON.
  const auto post_of = [](std::size_t padding) {
    return "POST / HTTP/1.1\r\n\r\n{\"character\":\"" + std::string(padding, 'x') +
           R"(","act":1,"selectedCards":[],"selectedRelics":[],"rewardChoices":[]})";
  };
  const std::string fits = post_of(8192 - post_of(0).size());
  ASSERT_EQ(fits.size(), 8192U);
  EXPECT_EQ(test::exchange(port, fits), test::kAck);
  std::string over = fits;
  // One extra byte inside the name makes 8193 bytes. The single read keeps only the first 8192, so
  // the closing brace is lost and the post is refused.
  over.insert(over.find("xxx"), "y");
  ASSERT_EQ(over.size(), 8193U);
  EXPECT_EQ(test::exchange(port, over), test::refusal());
  // Only the post that fit emitted an event.
  EXPECT_EQ(app.backend->events().size(), 1U);
}

TEST_F(OverSockets, BodyInALaterSegmentIsNotRead) {
  const auto port = test::serve_on_free_port(app.context());
  auto stream = test::connect_to(port);
  const std::string request = test::post(test::kPayloadBody);
  // Just past the blank line, so the first write is the head alone.
  const std::size_t split = request.find("\r\n\r\n") + 4;
  ASSERT_TRUE(stream.write_all(request.substr(0, split)).has_value());
  // The one read takes the head that has come: the reply follows without
  // waiting for the body, which then comes too late.
  EXPECT_EQ(test::read_to_end(stream), test::refusal());
  (void)stream.write_all(request.substr(split));
  // The late body emits nothing.
  EXPECT_TRUE(app.backend->events().empty());
}

TEST_F(OverSockets, SilentClientIsDroppedAfterTheTimeOutAndTheNextServed) {
  // read_timeout bounds how long a connection that sends nothing is waited on.
  BridgeOptions options;
  options.read_timeout = std::chrono::milliseconds(200);
  const auto port = test::serve_on_free_port(app.context(), options);
  ::testing::internal::CaptureStderr();
  auto silent = test::connect_to(port);
  auto empty = test::connect_to(port);
  // This connection gets no stderr line: the only one expected below belongs to the silent
  // connection.
  empty.close();  // connects and sends nothing at all: closed without a word
  // The ping still gets its reply after both idle connections.
  const std::string reply = test::exchange(port, "POST /site/ping HTTP/1.1\r\n\r\n");
  const std::string silent_got = test::read_to_end(silent);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, test::text_reply("OK"));
  // The silent client is closed without any reply.
  EXPECT_EQ(silent_got, "");
  EXPECT_EQ(err, "Failed reading bridge request: Resource temporarily unavailable (os error 11)\n");
}

TEST_F(OverSockets, ClientThatNeverReadsAReplyIsDroppedAndTheNextServed) {
  BridgeOptions options;
  // write_timeout bounds how long writing one reply may block.
  options.write_timeout = std::chrono::milliseconds(300);
  const auto port = test::serve_on_free_port(app.context(), options);
  live_reader::LiveDeckPayload import;
  import.ok = true;
  import.deck.assign(1, std::string(32 << 20, 'x'));  // far more than the socket buffers hold
  *app.pending->lock() = import;

  auto stalled = test::connect_to(port);
  ASSERT_TRUE(stalled.write_all("GET /site/get-import HTTP/1.1\r\n\r\n").has_value());
  // Queued behind it; with no bound on the reply's write it would wait for as
  // long as the stalled client stays connected.
  auto next = test::connect_to(port);
  // A 60-second read bound makes the test fail instead of hanging if the server stays stuck on the
  // stalled client.
  ASSERT_TRUE(next.set_read_timeout(std::chrono::seconds(60)).has_value());
  ASSERT_TRUE(next.write_all("POST /site/ping HTTP/1.1\r\n\r\n").has_value());
  EXPECT_EQ(test::read_to_end(next), test::text_reply("OK"));
  // The import is taken when the hand-over starts, so it is gone even though its reply was never
  // read.
  EXPECT_FALSE(app.pending->lock()->has_value());  // handed over once, if not read
}

TEST(BridgeThread, StartsListeningAndReportsABindFailure) {
  BridgeApp app;
  // A free port is found by binding to port 0; the probe closes at the end of the block so the
  // server can bind that port.
  std::uint16_t port = 0;
  {
    auto probe = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(probe.has_value());
    port = probe->port();
  }
  BridgeOptions options;
  options.port = port;
  tarrow::testing::OutputCapture out(tarrow::testing::OutputCapture::kStdout);
  // start_bridge_server returns at once, so the loop below retries the connection every 10 ms, for
  // at most 60 seconds.
  start_bridge_server(app.context(), options);
  // The thread binds when it gets to run: until then a connection is refused.
  std::string reply;
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reply.empty() && std::chrono::steady_clock::now() < ceiling) {
    if (auto s = platform::TcpStream::connect("127.0.0.1", port)) {
      (void)s->write_all("POST /site/ping HTTP/1.1\r\n\r\n");
      reply = test::read_to_end(*s);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The listening line is printed once, with the port that was asked for.
  EXPECT_EQ(out.release(), "Tarrow bridge listening on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(reply, test::text_reply("OK"));

  // A second server on the same port cannot bind: it says so and returns.
  ::testing::internal::CaptureStderr();
  // Runs on the calling thread; on a bind failure it prints to stderr and returns, so the test
  // continues.
  run_bridge_server(app.context(), options);
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      ::testing::StartsWith("Failed to bind bridge server on 127.0.0.1:" + std::to_string(port) + ": "));
}

}  // namespace
}  // namespace tarrow::bridge
