#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/posix/os_error.hpp"

namespace tarrow::platform {
namespace {

std::expected<sockaddr_in, std::string> ipv4_address(std::string_view host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(fmt::format("invalid IPv4 address `{}`", host));
  }
  return addr;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A connect that a signal interrupted goes on in the background; wait for it
// to finish and take its result.
int finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = o.fd_;
    write_timeout_ = o.write_timeout_;
    o.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() { close_fd(fd_); }

void TcpStream::close() { close_fd(fd_); }

std::expected<TcpStream, std::string> TcpStream::connect(std::string_view host, std::uint16_t port) {
  auto addr = ipv4_address(host, port);
  if (!addr) return std::unexpected(addr.error());
  // Close-on-exec: a child process must not keep our connections open.
  TcpStream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (stream.fd_ < 0) return std::unexpected(posix::last_os_error());
  if (::connect(stream.fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno == EINTR ? finish_interrupted_connect(stream.fd_) : errno;
    if (err != 0) return std::unexpected(posix::os_error(err));
  }
  return stream;
}

std::expected<void, std::string> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  // Zero or less means no time-out.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(posix::last_os_error());
  }
  return {};
}

std::expected<std::size_t, std::string> TcpStream::read(char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(posix::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, std::string> TcpStream::write_all(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = write_timeout_.count() > 0;
  const auto deadline = Clock::now() + write_timeout_;
  while (!bytes.empty()) {
    int flags = MSG_NOSIGNAL;  // a closed peer gives EPIPE here, not a SIGPIPE
    if (bounded) {
      // Wait for room until the deadline, then send without blocking: a send
      // that blocked could wait past the deadline for a peer that never reads.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(posix::os_error(ETIMEDOUT));
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (r < 0 && errno != EINTR) return std::unexpected(posix::last_os_error());
      if (r <= 0) continue;
      flags |= MSG_DONTWAIT;
    }
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), flags);
    if (n < 0) {
      if (errno == EINTR || (bounded && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return std::unexpected(posix::last_os_error());
    }
    if (n == 0) return std::unexpected("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    stopped_ = o.stopped_.load();
    o.fd_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() { close_fd(fd_); }

std::expected<TcpListener, std::string> TcpListener::bind(std::string_view host, std::uint16_t port,
                                                          int backlog) {
  auto addr = ipv4_address(host, port);
  if (!addr) return std::unexpected(addr.error());
  TcpListener listener;
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd_ < 0) return std::unexpected(posix::last_os_error());
  const int one = 1;
  if (setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(posix::last_os_error());
  }
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(posix::last_os_error());
  }
  if (::listen(listener.fd_, backlog) != 0) return std::unexpected(posix::last_os_error());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return std::unexpected(posix::last_os_error());
  }
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

void TcpListener::stop_listening() noexcept {
  if (fd_ < 0 || stopped_.exchange(true)) return;
  // Wakes an accept() blocked on the socket.
  ::shutdown(fd_, SHUT_RDWR);
  // Puts an unbound socket in the bound one's place under the same number:
  // the bound socket is closed (once a blocked accept has let go of it), and
  // the number is never free for another file while a thread still uses it.
  const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (placeholder >= 0) {
    ::dup3(placeholder, fd_, O_CLOEXEC);
    ::close(placeholder);
  }
}

std::expected<TcpStream, std::string> TcpListener::accept() {
  int fd;
  do {
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(posix::last_os_error());
  return TcpStream(fd);
}

}  // namespace tarrow::platform
