// EncryptionHandler: AES key files in ServerKeys/ beside the executable, the keys made in this run, the
// active key, and AES-256-CBC encryption of a test text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace EncryptionHandler {

struct AESKeyInfo {
    std::string Name;            // the key file's name without its extension
    std::vector<std::byte> Key;  // the file's bytes
};

std::filesystem::path KeysDirectory();  // executable directory / "ServerKeys"
// Creates the key folder (owner-only) when missing.
void Initialize();

}  // namespace EncryptionHandler
