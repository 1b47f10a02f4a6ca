// ReadRegularFile: the bytes of a file that the server reads while it runs but does not own (config.json,
// key files), read only when the path leads to a regular file of bounded size, and never blocking on what the
// path may have become (a FIFO, a device, a file without end). Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace Platform {

struct RegularFileRead {
    enum class Outcome { Read, NotRegular, TooLarge };
    Outcome outcome = Outcome::Read;
    std::string bytes;  // Read: the whole file
    mode_t type = 0;    // NotRegular: the file type bits of what the path leads to (S_IFIFO, ...)
};

// Follows links. Nothing but a regular file is opened (opening a device can act on it), and the open does not
// wait should the path turn into a FIFO in between. At most maxBytes are kept: a larger file, or one that
// grew past the bound while it was read, is TooLarge. Throws std::system_error when the path cannot be
// looked up, opened or read ("<what>: <reason>", what = "Could not read the file '<path>'").
RegularFileRead ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// "a directory", "a FIFO", "a character device", ... for a line that says why a file was refused.
const char* FileTypeName(mode_t type);

}  // namespace Platform
