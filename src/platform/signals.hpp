// Process-wide signal settings made once at start-up.
#pragma once

namespace tarrow::platform {

// A write to a closed pipe or socket (standard output redirected to a pipe
// whose reader has gone, for one) fails with an error instead of ending the
// process. Child processes started later get the default disposition back.
void ignore_broken_pipe();

// From here until the event loop takes them over, SIGTERM and SIGINT no
// longer end the process at once: they are remembered, and the loop ends the
// application the usual way as soon as it runs. Child processes get the
// default disposition back.
void hold_end_signals();
// Whether SIGTERM or SIGINT arrived while held.
bool end_signal_held();

}  // namespace tarrow::platform
