// EncryptionHandler: AES key files in ServerKeys/ beside the executable, the keys made in this run, the
// active key, and AES-256-CBC encryption of a test text. Used from the console thread only (start-up
// included), so it takes no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace EncryptionHandler {

struct AESKeyInfo {
    std::string Name;            // the key file's name without its extension
    std::vector<std::byte> Key;  // the file's bytes
};

// Everything below runs on the console thread only; nothing here is guarded.

std::filesystem::path KeysDirectory();  // executable directory / "ServerKeys"
// Creates the key folder (owner-only) when missing, and removes what a key generation killed midway left.
void Initialize();

// The keys generated in this run, in order of generation; empty at every start.
std::vector<AESKeyInfo>& AESKeys();
// The active key; empty until SetCurrentActiveKey or TestEncryption sets it.
AESKeyInfo& CurrentActiveKey();

// A new 32-byte key in a new owner-only file "NewKey.key" or "NewKey(n).key" (the first free name), read
// back and appended to AESKeys(). The file appears whole or not at all (written and flushed under a
// temporary name first). Writes nothing to the console. Throws on any file error.
void GenerateNewAESKey();
// A name (the file <KeysDirectory>/<name>.key) or a path starting with "/" (any file); the bytes of a regular
// file of exactly 32 bytes become the active key. Anything else is refused and the active key stays. Reports
// the outcome as a plain console line.
void SetCurrentActiveKey(const std::string& keyNameOrPath);
// Makes a new key, makes it active, and shows the text encrypted and decrypted again.
void TestEncryption(const std::string& text);

// Base64 of a fresh 16-byte IV followed by the AES-CBC (PKCS#7) ciphertext of the text's UTF-8 bytes. The
// key's length (16, 24 or 32 bytes) selects the AES variant; another length throws.
std::string EncryptString(std::string_view text, const std::vector<std::byte>& key);
// The inverse; throws on invalid Base64, fewer than 16 bytes, or no valid padding. A byte-order mark at the
// start of the plaintext selects its encoding and is dropped; invalid UTF-8 becomes U+FFFD.
std::string DecryptString(std::string_view encrypted, const std::vector<std::byte>& key);

// Set their switch of ServerConfiguration and report the new value ("True"/"False") as a plain line.
void SetStoreMsgLogEncrypted(bool value);
void SetDisplayDecryptedMessageLog(bool value);

}  // namespace EncryptionHandler
