// Mounts for tests that need a full disk or a read-only folder: a private mount namespace, a tmpfs or a
// read-only bind over a folder, and a helper that fills a file system. Root only; tests skip elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>

namespace e2e {

// Mounts made after this are seen by the servers this process starts and by nothing outside it, and vanish
// with the process. False where the system does not permit it (not root).
bool EnterPrivateMountNamespace();

// A mount over a folder, taken away again (detached, should a server still use it) when the object goes.
// The factories throw std::system_error.
class Mount {
public:
    // A tmpfs of `bytes` over the folder; its root has the permission bits `mode`.
    static Mount Tmpfs(const std::filesystem::path& folder, std::uintmax_t bytes, unsigned mode = 01777);
    // The folder bound read-only onto itself: no write reaches it, whoever the writer.
    static Mount ReadOnly(const std::filesystem::path& folder);
    Mount(Mount&& other) noexcept;
    Mount& operator=(Mount&&) = delete;
    ~Mount();

private:
    explicit Mount(std::filesystem::path folder);
    std::filesystem::path folder_;
};

// Takes every free block of the file system that holds the file, which it creates. Throws std::system_error
// when the file cannot be created.
void FillFileSystem(const std::filesystem::path& file);

}  // namespace e2e
