// The process's standard streams at start.
#pragma once

namespace tarrow::platform {

// Opens the null device on each of standard input, output and error that the
// process was started with closed. Otherwise the next descriptor that the
// process opens (the display connection, a socket) takes that number, and
// lines meant for a standard stream land in it. A line to such a stream is
// then simply lost. Call it before anything opens a descriptor.
void fill_closed_standard_streams();

}  // namespace tarrow::platform
