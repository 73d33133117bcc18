// Our code runs inside GTK's C callbacks, where no exception may pass. A fatal
// error there ends the process as one on the main thread does: its message on
// standard error, exit code 101.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "common/fatal.hpp"
#include "common/print.hpp"

namespace tarrow::shell::gtk {

// Runs `body`; an exception that leaves it ends the process as above, so none
// reaches GTK.
template <class F>
void without_exceptions(F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    print_err(e.what());
    std::fflush(nullptr);
    _exit(kFatalExitCode);
  } catch (...) {
    print_err("the event loop ended by an unknown exception");
    std::fflush(nullptr);
    _exit(kFatalExitCode);
  }
}

}  // namespace tarrow::shell::gtk
