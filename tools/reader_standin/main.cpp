// A stand-in for the companion reader Quillon.exe, for tests and demos.
//
// Like the real reader it takes the application's process id as its only
// argument and answers GET /snapshot on 127.0.0.1 with a JSON body, then closes
// the connection. The body is the bytes of a JSON file, read again for every
// request, so a demo can edit it while the stand-in runs.
//
// Settings come from the environment, so that the command line stays exactly
// what the application passes:
//   QUILLON_STANDIN_PORT           port to listen on (default 48722; 0 picks one)
//   QUILLON_STANDIN_SNAPSHOT       the JSON file served (default:
//                                  sample_snapshot.json beside the executable)
//   QUILLON_STANDIN_ARGS_FILE      when set, argv[1..] is written there, one
//                                  per line, at start
//   QUILLON_STANDIN_EXIT_AFTER_MS  exit after that many milliseconds
//   QUILLON_STANDIN_FOLLOW_PARENT  "1": exit once the given process is gone
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kDefaultPort = 48722;
constexpr int kPollMs = 50;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

fs::path executable_dir(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path();
  return fs::absolute(argv0, ec).parent_path();
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written to a temporary name and renamed, so a reader never sees half of it.
bool write_args_file(const fs::path& path, int argc, char** argv) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string reply(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Reads the request head (up to its empty line) with a short time-out and
// answers it.
void serve(int fd, const fs::path& snapshot) {
  timeval tv{};
  tv.tv_sec = 2;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 64 * 1024) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (!request.starts_with("GET /snapshot ")) {
    write_all(fd, reply("404 Not Found", R"({"ok":false,"error":"Not found"})"));
  } else if (auto body = read_whole_file(snapshot)) {
    write_all(fd, reply("200 OK", *body));
  } else {
    write_all(fd, reply("500 Internal Server Error", R"({"ok":false,"error":"Snapshot file unavailable"})"));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <application process id>\n", argv[0]);
    return 2;
  }
  const auto parent = parse_number<pid_t>(argv[1]);
  if (!parent || *parent <= 0) {
    std::fprintf(stderr, "not a process id: %s\n", argv[1]);
    return 2;
  }

  if (auto path = env("QUILLON_STANDIN_ARGS_FILE"); path && !path->empty()) {
    if (!write_args_file(*path, argc, argv)) {
      std::fprintf(stderr, "cannot write %s\n", path->c_str());
      return 1;
    }
  }

  std::uint16_t port = kDefaultPort;
  if (auto text = env("QUILLON_STANDIN_PORT")) {
    auto value = parse_number<std::uint16_t>(*text);
    if (!value) {
      std::fprintf(stderr, "QUILLON_STANDIN_PORT is not a port: %s\n", text->c_str());
      return 2;
    }
    port = *value;
  }
  const fs::path snapshot =
      env("QUILLON_STANDIN_SNAPSHOT").value_or((executable_dir(argv[0]) / "sample_snapshot.json").string());

  std::optional<Clock::time_point> deadline;
  if (auto text = env("QUILLON_STANDIN_EXIT_AFTER_MS")) {
    auto ms = parse_number<long>(*text);
    if (!ms || *ms < 0) {
      std::fprintf(stderr, "QUILLON_STANDIN_EXIT_AFTER_MS is not a duration: %s\n", text->c_str());
      return 2;
    }
    deadline = Clock::now() + std::chrono::milliseconds(*ms);
  }
  const bool follow_parent = env("QUILLON_STANDIN_FOLLOW_PARENT") == "1";

  const auto should_exit = [&] {
    return (deadline && Clock::now() >= *deadline) || (follow_parent && !process_exists(*parent));
  };

  // The previous reader may still hold the port for a moment: keep trying.
  int listener = -1;
  while ((listener = listen_on(port)) < 0) {
    if (should_exit()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }

  while (!should_exit()) {
    pollfd p{listener, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollMs);
    if (r <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd, snapshot);
  }
  ::close(listener);
  return 0;
}
