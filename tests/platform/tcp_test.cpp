#include "platform/tcp.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "process_test_util.hpp"

namespace tarrow::platform {
namespace {

using namespace std::chrono_literals;

// Whether the thread `tid` of this process is waiting inside accept: the
// kernel names the system call a blocked thread is in first in its
// /proc/self/task/<tid>/syscall ("running" while it runs).
bool blocked_in_accept(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
  return (number == SYS_accept4 || number == SYS_accept) && ::tarrow::testing::process_state(tid) == 'S';
}

// A connected pair over loopback.
struct Pair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

Pair connected() {
  Pair p;
  auto listener = TcpListener::bind("127.0.0.1", 0);
  EXPECT_TRUE(listener.has_value()) << listener.error();
  p.listener = std::move(*listener);
  auto client = TcpStream::connect("127.0.0.1", p.listener.port());
  EXPECT_TRUE(client.has_value()) << client.error();
  p.client = std::move(*client);
  auto server = p.listener.accept();
  EXPECT_TRUE(server.has_value()) << server.error();
  p.server = std::move(*server);
  return p;
}

std::string read_to_end(TcpStream& s) {
  std::string all;
  char buffer[65536];
  while (true) {
    auto n = s.read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    all.append(buffer, *n);
  }
  return all;
}

TEST(Tcp, PortZeroPicksARealPortAndASecondBindIsRefused) {
  auto a = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_NE(a->port(), 0);
  auto b = TcpListener::bind("127.0.0.1", a->port());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "Address already in use (os error 98)");
  EXPECT_FALSE(TcpListener::bind("localhost", 0).has_value());
}

TEST(Tcp, ConnectingToAClosedPortIsRefused) {
  std::uint16_t port = 0;
  {
    auto l = TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value()) << l.error();
    port = l->port();
  }
  const auto c = TcpStream::connect("127.0.0.1", port);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "Connection refused (os error 111)");
  EXPECT_EQ(TcpStream::connect("127.0.0.256", port).error(), "invalid IPv4 address `127.0.0.256`");
}

TEST(Tcp, ReadTimesOutWithTheSystemsText) {
  auto p = connected();
  ASSERT_TRUE(p.server.set_read_timeout(100ms).has_value());
  char buffer[16];
  const auto start = std::chrono::steady_clock::now();
  const auto r = p.server.read(buffer, sizeof buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  // Data that arrives later is still read whole.
  ASSERT_TRUE(p.client.write_all("late").has_value());
  const auto n = p.server.read(buffer, sizeof buffer);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(std::string(buffer, *n), "late");
}

TEST(Tcp, WriteAllSendsEveryByteAndCloseEndsTheStream) {
  auto p = connected();
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] { received = read_to_end(p.server); });
  ASSERT_TRUE(p.client.write_all(big).has_value());
  p.client.close();
  EXPECT_FALSE(p.client.is_open());
  reader.join();
  EXPECT_EQ(received.size(), big.size());
  EXPECT_TRUE(received == big);
}

TEST(Tcp, WritingToAClosedPeerIsAnErrorNotASignal) {
  auto p = connected();
  p.server.close();
  std::expected<void, std::string> r;
  // The first write may still be taken by the kernel; the peer's reset then
  // fails a later one.
  for (int i = 0; i < 100 && r.has_value(); ++i) {
    r = p.client.write_all(std::string(65536, 'x'));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == "Broken pipe (os error 32)" ||
              r.error() == "Connection reset by peer (os error 104)")
      << r.error();
}

// A peer that never reads: the bounded write gives up once its time has
// passed, whatever it managed to hand to the kernel; a reading peer still
// gets every byte through the same bound.
TEST(Tcp, WriteTimeOutEndsAWriteThatAPeerNeverReads) {
  auto p = connected();
  p.server.set_write_timeout(300ms);
  const std::string big(64 << 20, 'x');  // far more than the socket buffers hold
  auto writing = std::async(std::launch::async, [&] { return p.server.write_all(big); });
  // Without the bound the write would wait for the peer for good; closing
  // the peer then ends it, so a failure here is a failed case, not a hang.
  const bool ended = writing.wait_for(60s) == std::future_status::ready;
  if (!ended) p.client.close();
  const auto r = writing.get();
  ASSERT_TRUE(ended) << "the write waited for a peer that never reads";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Connection timed out (os error 110)");

  auto q = connected();
  q.server.set_write_timeout(30s);
  std::string received;
  std::thread reader([&] { received = read_to_end(q.client); });
  const auto sent = q.server.write_all(big);
  q.server.close();
  reader.join();
  EXPECT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(received.size(), big.size());
}

TEST(Tcp, MovedStreamsKeepTheirConnection) {
  auto p = connected();
  TcpStream moved = std::move(p.server);
  EXPECT_FALSE(p.server.is_open());
  ASSERT_TRUE(moved.write_all("hi").has_value());
  moved = TcpStream();  // closes
  EXPECT_EQ(read_to_end(p.client), "hi");
}

TEST(TcpListener, StoppingFromAnotherThreadEndsABlockedAcceptAndFreesThePort) {
  auto bound = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  TcpListener listener = std::move(*bound);
  const std::uint16_t port = listener.port();
  std::atomic<long> tid{0};
  auto accepted = std::async(std::launch::async, [&] {
    tid = static_cast<long>(::gettid());
    return listener.accept();
  });
  // Nothing connects: once the accept blocks, stopping ends it with an error.
  // (Stopped either way, so that a failure here cannot leave the accept waiting.)
  EXPECT_TRUE(::tarrow::testing::eventually([&] { return tid != 0 && blocked_in_accept(tid); }));
  listener.stop_listening();
  const auto result = accepted.get();
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(listener.stopped());
  // Nothing listens there any more, and the port binds again while the
  // stopped listener still exists.
  EXPECT_FALSE(TcpStream::connect("127.0.0.1", port).has_value());
  auto again = TcpListener::bind("127.0.0.1", port);
  EXPECT_TRUE(again.has_value()) << again.error();
  listener.stop_listening();  // a second stop does nothing
}

}  // namespace
}  // namespace tarrow::platform
