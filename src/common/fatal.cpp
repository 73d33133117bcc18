/*
 * Outer frames for thread and main-thread bodies: each catches every exception and prints its
 * message on standard error; the main frame then returns kFatalExitCode (101) in place of the
 * body's result.
 */
#include "common/fatal.hpp"

#include <exception>

#include "common/print.hpp"

namespace tarrow {

void run_thread_body(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    print_err(e.what());
  } catch (...) {
    print_err("thread ended by an unknown exception");
  }
}

int run_main_body(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    print_err(e.what());
  } catch (...) {
    print_err("main thread ended by an unknown exception");
  }
  return kFatalExitCode;
}

}  // namespace tarrow
