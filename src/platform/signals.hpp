// Process-wide signal settings made once at start-up.
#pragma once

namespace tarrow::platform {

// A write to a closed pipe or socket (standard output redirected to a pipe
// whose reader has gone, for one) fails with an error instead of ending the
// process. Child processes started later get the default disposition back.
void ignore_broken_pipe();

}  // namespace tarrow::platform
