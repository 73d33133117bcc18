/*
 * Exercises read_sts2_live_deck against a ScriptedReader, a local listener that sends fixed bytes
 * and records the request it got. The tests pin the exact HTTP request, how each kind of reply
 * becomes a payload or an error text, which failures are logged, and the time-out and size bounds.
 * Every test uses one LiveReaderApp started in SetUp, whose handle is passed to each call and
 * whose log_messages() collects the "Reader fetch failed" lines.
 */
#include "live_reader/snapshot_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "live_reader_app.hpp"
#include "platform/tcp.hpp"
#include "support/scripted_reader.hpp"

namespace tarrow::live_reader {
namespace {

using namespace std::chrono_literals;
using tarrow::testing::closed_port;
using tarrow::testing::http_reply;
using tarrow::testing::ScriptedReader;
using testing::LiveReaderApp;

// Compact JSON for a two-card deck with no shopCards or mode members, so those fields are expected
// to read as their defaults.
constexpr std::string_view kSnapshotBody =
    R"({"ok":true,"source":"memory","processId":77,"character":"Silent","cardCount":2,"relicCount":1,)"
    R"("rewardCardCount":0,"deck":["Neutralize","Survivor"],"relics":["Ring of the Snake"],"rewardCards":[]})";

// The value kSnapshotBody must read as; the reward fields are left at their defaults because the
// body gives rewardCardCount 0 and an empty rewardCards.
LiveDeckPayload snapshot_payload() {
  LiveDeckPayload p;
  p.ok = true;
  p.source = "memory";
  p.process_id = 77;
  p.character = "Silent";
  p.card_count = 2;
  p.relic_count = 1;
  p.deck = {"Neutralize", "Survivor"};
  p.relics = {"Ring of the Snake"};
  return p;
}

class SnapshotClientTest : public ::testing::Test {
 protected:
  // gtest builds a fresh fixture for each test, so each test starts an app of its own and sees
  // only its own log lines.
  void SetUp() override { t.start(); }
  LiveReaderApp t;
};

TEST_F(SnapshotClientTest, SendsExactlyTheRequestAndReturnsTheSnapshot) {
  ScriptedReader reader(http_reply(kSnapshotBody));
  auto result = read_sts2_live_deck(t.handle(), reader.endpoint());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, snapshot_payload());

  const auto port = reader.endpoint().port;
  // The Host header carries the port the reader actually bound, so the expected text is built from
  // that port rather than fixed.
  const std::string expected =
      fmt::format("GET /snapshot HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  EXPECT_EQ(reader.request(), expected);
  // Ephemeral ports have five digits, like 48722: the request is 68 bytes.
  if (port >= 10000) {
    EXPECT_EQ(reader.request().size(), 68u);
  }
  // Only failures write to the log, so a successful read must leave it empty.
  EXPECT_TRUE(t.log_messages().empty()) << "success is not logged";
}

TEST_F(SnapshotClientTest, TheDefaultEndpointIsTheReadersFixedAddress) {
  // A default-constructed endpoint, checked field by field.
  const ReaderEndpoint e;
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, 48722);
  EXPECT_EQ(e.read_timeout, 3000ms);
}

// One scripted reply with its expected outcome. When payload is set, the reply must be accepted
// and equal it; otherwise failure is the exact error text. logged says whether a "Reader fetch
// failed: " line is added.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::optional<LiveDeckPayload> payload;  // accepted, or else:
  std::string failure;
  bool logged = false;
};

TEST_F(SnapshotClientTest, RepliesAndTheirOutcomes) {
  auto with_fffd = snapshot_payload();
  // The stray lead byte planted in bad_utf8_body is expected back as these bytes, so the reply is
  // not refused.
  with_fffd.character = "Si\xEF\xBF\xBDlent";
  const std::string html = "<!DOCTYPE html>\n<html><body><h1>It works</h1></body></html>\n";
  // The hex chunk size, CRLF, the body, then the zero-size last chunk; the client is expected to
  // leave this framing undecoded and pass it on in the error.
  const std::string chunked_body =
      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kSnapshotBody.size(), kSnapshotBody);
  std::string bad_utf8_body(kSnapshotBody);
  bad_utf8_body.replace(bad_utf8_body.find("Silent"), 6, "Si\xC3lent");  // a lead byte without its follower
  std::string spaced_body(kSnapshotBody);
  // Inserted right after the opening brace, these line breaks are only JSON whitespace to the
  // parser once the head has been split off.
  spaced_body.insert(1, "\r\n\r\n");  // only the first empty line ends the head

  // The status line is never checked, so 404 and 500 bodies are still read. Only the three "Empty
  // response" cases are logged; error texts and unreadable bodies are returned without a log line.
  // The ok=false case replaces the 4 bytes at offset 6, the "true" after {"ok":, with "false".
  const ReplyCase cases[] = {
      {"status 404 is not read", http_reply(kSnapshotBody, "404 Not Found"), snapshot_payload(), "", false},
      {"status 500 is not read", http_reply(kSnapshotBody, "500 Internal Server Error"), snapshot_payload(),
       "", false},
      {"no status line or headers at all", "\r\n\r\n" + std::string(kSnapshotBody), snapshot_payload(), "",
       false},
      {"body with an empty line inside", http_reply(spaced_body), snapshot_payload(), "", false},
      {"invalid UTF-8 in a string", http_reply(bad_utf8_body), with_fffd, "", false},
      {"unknown members nested deep or holding lone surrogates",
       http_reply("{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"y\":\"\\ud800\"," +
                  std::string(kSnapshotBody).substr(1)),
       snapshot_payload(), "", false},
      {"headers without an empty line",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(kSnapshotBody), std::nullopt,
       "Empty response from reader server", true},
      {"nothing after the empty line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt,
       "Empty response from reader server", true},
      {"closed without a byte", "", std::nullopt, "Empty response from reader server", true},
      {"error text", http_reply(R"({"ok":false,"error":"Slay the Spire 2 is not running"})"), std::nullopt,
       "Slay the Spire 2 is not running", false},
      {"error text with ok true", http_reply(R"({"ok":true,"error":"Run not started"})"), std::nullopt,
       "Run not started", false},
      {"full snapshot with ok false", http_reply(std::string(kSnapshotBody).replace(6, 4, "false")),
       std::nullopt, "Reader returned ok=false", false},
      {"ok true and relicCount missing",
       http_reply(R"({"ok":true,"source":"memory","processId":1,"cardCount":0,"rewardCardCount":0,)"
                  R"("deck":[],"relics":[],"rewardCards":[]})"),
       std::nullopt, "Reader returned ok=false", false},
      {"whitespace body", http_reply(" \r\n"), std::nullopt, "Unexpected reader response:  \r\n", false},
      {"HTML page", http_reply(html, "200 OK"), std::nullopt, "Unexpected reader response: " + html, false},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, std::nullopt,
       "Unexpected reader response: " + chunked_body, false},
      {"a second JSON value after it",
       http_reply(std::string(kSnapshotBody) + R"({"ok":false,"error":"second"})"), std::nullopt,
       "Unexpected reader response: " + std::string(kSnapshotBody) + R"({"ok":false,"error":"second"})",
       false},
  };
  // All cases share the fixture's app, so log lines accumulate. The count grows only for logged
  // cases and is checked after each one, so a stray line fails at the case that wrote it.
  std::size_t expected_log_lines = 0;
  for (const auto& c : cases) {
    ScriptedReader reader(c.reply);
    auto result = read_sts2_live_deck(t.handle(), reader.endpoint());
    if (c.payload) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(*result, *c.payload) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << " was accepted";
      EXPECT_EQ(result.error(), c.failure) << c.name;
    }
    if (c.logged) ++expected_log_lines;
    const auto log = t.log_messages();
    ASSERT_EQ(log.size(), expected_log_lines) << c.name;
    if (c.logged) {
      // Each logged line is the returned error text with a fixed prefix.
      EXPECT_EQ(log.back(), "Reader fetch failed: " + c.failure) << c.name;
    }
  }
}

TEST_F(SnapshotClientTest, NoReaderListeningFailsWithTheRefusalAndLogsOneLine) {
  ReaderEndpoint e;
  // closed_port() yields a port with no listener, so the connect is refused at once and the OS
  // message ends up in the error text.
  e.port = closed_port();
  auto result = read_sts2_live_deck(t.handle(), e);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Reader server not reachable: Connection refused (os error 111)");
  EXPECT_EQ(t.log_messages(), std::vector<std::string>{"Reader fetch failed: " + result.error()});

  // The line carries its stamp: "[seconds] message".
  const std::string log = tarrow::testing::read_file(t.data_dir() / "logs" / "tarrow.log");
  EXPECT_TRUE(log.starts_with('[')) << log;
  EXPECT_TRUE(log.ends_with("] Reader fetch failed: " + result.error() + "\n")) << log;
}

TEST_F(SnapshotClientTest, AReplyWithoutTheCloseIsNotUsed) {
  // A silent reader, and one that sends a whole valid reply but keeps the
  // connection open: both fail once a read waits longer than the time-out.
  for (const std::string& reply : {std::string(), http_reply(kSnapshotBody)}) {
    // With close_after false, the connection stays open after the reply; the client reads until
    // the peer closes, so even a complete valid reply ends only through the read time-out.
    ScriptedReader reader(reply, /*close_after=*/false);
    auto e = reader.endpoint();
    e.read_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto result = read_sts2_live_deck(t.handle(), e);
    // The elapsed time shows the client waited out the full 300 ms, instead of stopping once a
    // whole reply had arrived.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_FALSE(result.has_value()) << "reply of " << reply.size() << " bytes was used";
    EXPECT_EQ(result.error(), "Failed to read response: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(t.log_messages().back(), "Reader fetch failed: " + result.error());
  }
  // One logged failure per reply, so two in all.
  EXPECT_EQ(t.log_messages().size(), 2u);
}

TEST_F(SnapshotClientTest, TheReplyIsBoundedInSize) {
  const std::string reply = http_reply(kSnapshotBody);
  {
    ScriptedReader reader(reply);
    auto e = reader.endpoint();
    // The bound counts the whole reply, status line and headers included, because it is set to the
    // size of http_reply's output; a reply of exactly that size still passes.
    e.max_reply_bytes = reply.size();
    auto result = read_sts2_live_deck(t.handle(), e);
    EXPECT_TRUE(result.has_value()) << "a reply of exactly the bound is read: " << result.error();
  }
  {
    // A single byte over the bound fails, even though that byte is only a trailing space after the
    // JSON.
    ScriptedReader reader(reply + " ");
    auto e = reader.endpoint();
    e.max_reply_bytes = reply.size();
    auto result = read_sts2_live_deck(t.handle(), e);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              fmt::format("Failed to read response: reply larger than {} bytes", reply.size()));
    EXPECT_EQ(t.log_messages(), std::vector<std::string>{"Reader fetch failed: " + result.error()});
  }
  {
    // The real bound is named in mebibytes.
    ScriptedReader reader(std::string(16 * 1024 * 1024 + 1, ' '));
    auto result = read_sts2_live_deck(t.handle(), reader.endpoint());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to read response: reply larger than 16 MiB");
  }
}

}  // namespace
}  // namespace tarrow::live_reader
