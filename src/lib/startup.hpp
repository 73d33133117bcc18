// Start-up: the shared states, the game watcher, the shell's wiring, the
// configuration, and the hand-over of the main thread to the event loop.
#pragma once

#include <memory>

namespace tarrow {

namespace shell {
class Backend;
}

// Makes the shell's backend. The executable picks this machine's; start-up
// calls it once, where it builds the shell, so that this library links no
// backend.
using BackendFactory = std::shared_ptr<shell::Backend> (*)();

// The executable's entry: runs start-up; 0 after `run` returns, 101 after a
// fatal error on the main thread.
int program_main(BackendFactory make_backend);

// Returns only after a failed build of the shell (with the crash report
// written); otherwise the shell ends the process from its event loop.
void run(BackendFactory make_backend);

}  // namespace tarrow
