// Reading a settings file without ever blocking on it, and replacing a file's
// contents so that a broken write never leaves a half-written file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarrow::platform {

// The whole content of the regular file at `path` (a symbolic link is
// followed), or the system's reason why not. Anything else there, a FIFO, a
// socket, a device or a folder, is refused without waiting for it: opening
// never waits for a writer, and nothing endless is read.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// Writes `bytes` to a temporary file in the target's folder and renames it
// over the target: a reader sees the old bytes or the new ones, never a mix.
// A symbolic link at `path` is followed and its final target replaced (the
// link stays a link); an existing file keeps its permission bits, a new one
// gets the usual ones for a new file. The file and its folder are flushed to
// disk before and after the rename. On failure the target is unchanged, no
// temporary is left, and the error is the system's reason.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarrow::platform
