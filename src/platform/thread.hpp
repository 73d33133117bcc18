// Threads: detached with the default stack, or joined with a given stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tarrow::platform {

// Starts a detached thread running `body` inside run_thread_body. The error is
// the system's reason when the thread cannot be created.
std::expected<void, std::string> spawn_detached(std::function<void()> body);

// Runs `body` on a new thread with `stack_size` bytes of stack and name `name`,
// and waits for it. Returns false in the value when the body ended by an
// exception (a fatal error); the error is the system's reason when the thread
// cannot be created.
std::expected<bool, std::string> run_on_thread_and_join(std::size_t stack_size, const std::string& name,
                                                        std::function<void()> body);

}  // namespace tarrow::platform
