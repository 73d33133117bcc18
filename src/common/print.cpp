#include "common/print.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tarrow {
namespace {

// Constant-initialised and never destroyed in effect (its destructor is
// trivial), so printing works from static initialisers and late threads.
constinit std::mutex print_mutex;

void write_line(std::FILE* stream, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const std::lock_guard lock(print_mutex);
  std::fwrite(buffer.data(), 1, buffer.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) { write_line(stdout, line); }
void print_err(std::string_view line) { write_line(stderr, line); }

}  // namespace tarrow
