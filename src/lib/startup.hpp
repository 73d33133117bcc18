// Start-up: the shared states, the game watcher, the shell's wiring, the
// configuration, and the hand-over of the main thread to the event loop.
#pragma once

namespace tarrow {

// The executable's entry: runs start-up; 0 after `run` returns, 101 after a
// fatal error on the main thread.
int program_main();

// Returns only after a failed build of the shell (with the crash report
// written); otherwise the shell ends the process from its event loop.
void run();

}  // namespace tarrow
