// The fatal error: an error the system does not handle (a thread that cannot be
// created, an exhausted resource). It unwinds the thread that meets it; the entry
// of every thread catches it, prints its message on standard error and ends that
// thread. On the main thread the process then ends with exit code 101.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace tarrow {

inline constexpr int kFatalExitCode = 101;

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// Runs `body`; a FatalError (or any other exception) ends the thread with its
// message on standard error. Used as the outer frame of every thread we start.
void run_thread_body(const std::function<void()>& body);

// Main-thread frame: a fatal error prints its message and ends the process with 101.
int run_main_body(const std::function<int()>& body);

}  // namespace tarrow
