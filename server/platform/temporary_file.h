// TemporaryFile: a new file beside the one it is to become, written and flushed whole before it takes that
// name, so that the name only ever shows a whole file; removed again unless it took the name. While it exists
// its writer holds an flock on it, which tells a file left by a writer that was killed (RemoveStaleTemporary-
// Files) from one still being written by another process. Not thread-safe; one object per writer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Platform {

// The six letters or digits that mkstemp puts after a temporary file's prefix.
inline constexpr std::size_t TemporarySuffixLength = 6;

class TemporaryFile {
public:
    // Creates `prefix` + six random letters or digits, owner-only, locked. Throws std::system_error.
    explicit TemporaryFile(std::string prefix);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& Path() const noexcept { return path_; }
    void Write(std::string_view bytes);
    // Gives the file the permission bits of `original`, when that exists.
    void CopyModeFrom(const std::filesystem::path& original);
    // Flushes the contents to the disk; call before taking the target's name.
    void Sync();
    // Renames the file to `target`, replacing whatever has that name, and closes it.
    void RenameOver(const std::filesystem::path& target);
    // Renames the file to `target` only when no file has that name: false (and the file stays temporary)
    // when one has. Closes it on success.
    bool RenameIfFree(const std::filesystem::path& target);

private:
    void Close();

    std::string path_;
    int fd_ = -1;
    bool renamed_ = false;
};

// Makes a rename in the directory that holds `path` durable. Best effort: a failure is ignored, since the
// file under the name is whole either way.
void SyncDirectoryOf(const std::filesystem::path& path);

// Removes the files in `directory` named `prefix` + six letters or digits whose writer is gone (no lock is
// held on them): what a TemporaryFile leaves when its process is killed. Symbolic links and other kinds of
// file are left alone; every failure is ignored.
void RemoveStaleTemporaryFiles(const std::filesystem::path& directory, std::string_view prefix);

}  // namespace Platform
