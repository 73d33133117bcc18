// Blocking TCP sockets on the loopback interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarrow::platform {

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& o) noexcept : fd_(o.fd_), write_timeout_(o.write_timeout_) { o.fd_ = -1; }
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Connects to host:port (host is a dotted IPv4 address). The error is the
  // system's text, e.g. "Connection refused (os error 111)".
  static std::expected<TcpStream, std::string> connect(std::string_view host, std::uint16_t port);

  std::expected<void, std::string> set_read_timeout(std::chrono::milliseconds timeout);
  // One read of at most `size` bytes; 0 means the peer closed. A time-out is an
  // error ("Resource temporarily unavailable (os error 11)").
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);
  // Bounds each later write_all as a whole: a peer that stops reading makes it
  // fail once `timeout` has passed ("Connection timed out (os error 110)"),
  // however much was written. Zero or less means no bound.
  void set_write_timeout(std::chrono::milliseconds timeout) { write_timeout_ = timeout; }
  std::expected<void, std::string> write_all(std::string_view bytes);
  void close();
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::chrono::milliseconds write_timeout_{0};
};

class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& o) noexcept : fd_(o.fd_), port_(o.port_), stopped_(o.stopped_.load()) {
    o.fd_ = -1;
  }
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Binds host:port (port 0 picks a free port) and listens with `backlog`.
  static std::expected<TcpListener, std::string> bind(std::string_view host, std::uint16_t port,
                                                      int backlog = 128);
  std::expected<TcpStream, std::string> accept();
  // The bound port (the real one when 0 was asked).
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Ends listening, from any thread, while another may be blocked in
  // accept(): that accept fails at once, and the port is free for others
  // as soon as it has, while the listener's descriptor stays valid (it no
  // longer names the bound socket) until the listener is destroyed.
  void stop_listening() noexcept;
  [[nodiscard]] bool stopped() const { return stopped_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarrow::platform
