// Files that a user or another program can replace by something else: each is
// opened without ever waiting (a FIFO's open waits for its other side) and used
// only when it is a regular file. A folder, FIFO, socket or device at the path
// counts as a file that cannot be opened: nothing is read from or written into
// it, and it is left as it is. A symbolic link to a regular file is followed.
//
// And the folders that hold the user's data. They may hold a website session,
// so they are kept as a browser keeps its profile: open to their owner alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarrow::platform {

// The refusals say "not a regular file", or for a folder the system's own
// reason ("Is a directory"); other failures are the system's reason.

// The whole content of the regular file at `path`, or why not. Nothing
// endless is read.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// Appends `bytes` to the regular file at `path` with one write, creating the
// file when it is missing, readable and writable by its owner alone (0600)
// whatever the umask; an existing file keeps its mode. The file is never
// truncated, and other processes may use it meanwhile: the bytes land at its
// end as it is then.
std::expected<void, std::string> append_to_regular_file(const std::filesystem::path& path,
                                                        std::string_view bytes);

// Replaces the content of the regular file at `path` in place with `bytes`
// (truncated, then written), creating the file when it is missing with the
// usual mode for a new file (0666 less the umask): for what anyone may read.
std::expected<void, std::string> overwrite_regular_file(const std::filesystem::path& path,
                                                        std::string_view bytes);

// Writes `bytes` to a temporary file in the target's folder and renames it
// over the target: a reader sees the old bytes or the new ones, never a mix.
// A symbolic link at `path` is followed and its final target replaced (the
// link stays a link); an existing file keeps its permission bits, a new one
// is its owner's alone (0600) whatever the umask. Anything but a regular file
// at the final target is refused and stays in place. The file and its folder
// are flushed to disk before and after the rename. On failure the target is
// unchanged and no temporary is left.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

// What becomes of a folder that already stands at the path.
enum class ExistingFolder {
  Kept,      // its mode stays as it is
  Narrowed,  // if it is the user's own, it loses what it grants its group and others
};

// Makes `path` a folder that only its owner may enter: it and every missing
// folder above it are created with mode 0700 whatever the umask. Folders that
// stand there already keep their modes, since other programs may share them;
// only `path` itself is narrowed when asked. A symbolic link to a folder
// counts as that folder. The failures say "<folder> is not a folder" when
// something else stands at `path` or above it, "cannot create <folder>:
// <reason>", or "cannot make <path> private: <reason>".
std::expected<void, std::string> create_private_folder(const std::filesystem::path& path,
                                                       ExistingFolder existing = ExistingFolder::Kept);

}  // namespace tarrow::platform
