/*
 * SIGTERM and SIGINT only set a flag, which end_signal_held reads later, instead of ending the
 * process; SIGPIPE is ignored, so writes to a closed peer fail with an error.
 */
#include "platform/signals.hpp"

#include <signal.h>

namespace tarrow::platform {

namespace {

volatile sig_atomic_t g_end_signal = 0;

void remember_end_signal(int) { g_end_signal = 1; }

}  // namespace

void hold_end_signals() {
  struct sigaction action{};
  action.sa_handler = &remember_end_signal;
  // A call that one of these signals interrupts is restarted rather than failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool end_signal_held() { return g_end_signal != 0; }

void ignore_broken_pipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tarrow::platform
