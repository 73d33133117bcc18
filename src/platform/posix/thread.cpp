/*
 * Runs code on pthreads: spawn_detached hands the body to a thread that frees it itself, while
 * run_on_thread_and_join gives the body a chosen stack size and name, waits for it, and reports
 * whether it returned.
 */
#include "platform/thread.hpp"

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <memory>

#include "common/fatal.hpp"
#include "platform/posix/os_error.hpp"

namespace tarrow::platform {
namespace {

struct DetachedStart {
  std::function<void()> body;
};

void* run_detached(void* arg) {
  // Takes over what spawn_detached released, so the start is freed once the thread ends.
  std::unique_ptr<DetachedStart> start(static_cast<DetachedStart*>(arg));
  run_thread_body(start->body);
  return nullptr;
}

struct JoinedStart {
  std::function<void()> body;
  std::string name;
  bool completed = false;
};

// The kernel keeps 15 bytes of a thread name; cut there without splitting a
// UTF-8 sequence.
std::string thread_name(const std::string& name) {
  if (name.size() <= 15) return name;
  // Steps back over UTF-8 continuation bytes (10xxxxxx): if bytes 14 and 15 form one two-byte
  // character, cut becomes 14 and 14 bytes remain.
  std::size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void* run_joined(void* arg) {
  auto* start = static_cast<JoinedStart*>(arg);
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  run_thread_body([start] {
    start->body();
    // Set only after the body has returned, which is what the caller gets back.
    start->completed = true;
  });
  return nullptr;
}

}  // namespace

std::expected<void, std::string> spawn_detached(std::function<void()> body) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(posix::os_error(rc));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<DetachedStart>(DetachedStart{std::move(body)});
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run_detached, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(posix::os_error(rc));
  start.release();  // owned by the thread now
  return {};
}

std::expected<bool, std::string> run_on_thread_and_join(std::size_t stack_size, const std::string& name,
                                                        std::function<void()> body) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(posix::os_error(rc));
  // Sizes below PTHREAD_STACK_MIN are raised to it, since setstacksize refuses them.
  const std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
  if (const int rc = pthread_attr_setstacksize(&attr, size); rc != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(posix::os_error(rc));
  }
  // On this stack frame; the thread may point at it because pthread_join waits before the frame
  // goes.
  JoinedStart start{std::move(body), thread_name(name)};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run_joined, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(posix::os_error(rc));
  pthread_join(thread, nullptr);
  return start.completed;
}

}  // namespace tarrow::platform
