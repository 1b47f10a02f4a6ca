// EncryptionHandler: AES key files in ServerKeys/ beside the executable, the keys made in this run, the
// active key, and AES-256-CBC encryption of a test text.
#include "server/keys/encryption_handler.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "messages/json/utf8.h"
#include "server/config/server_configuration.h"
#include "server/output/msg_out.h"
#include "server/platform/regular_file.h"
#include "server/platform/system.h"
#include "server/platform/temporary_file.h"

namespace EncryptionHandler {
namespace {

// The size of generated keys and the only size accepted from a file, which selects AES-256 in
// CbcCipherFor.
constexpr std::size_t KeyLength = 32;
// Also the AES block size, so the same constant serves as the room for padding.
constexpr std::size_t IvLength = 16;
constexpr const char* KeyExtension = ".key";
// A key being written; never taken for a key, since it lacks the extension.
constexpr const char* TemporaryKeyPrefix = "NewKey.tmp-";

// Uses the errno of the moment; the generic category lets a caller compare the code with std::errc
// values.
[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Reports the oldest entry of this thread's OpenSSL error queue, or the bare text when the queue
// is empty. The rest is then cleared, so that a later failure is not explained by a leftover
// entry.
[[noreturn]] void ThrowOpenSsl(const std::string& what) {
    const unsigned long code = ERR_get_error();
    std::string message = what;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        message += ": ";
        message += buffer;
    }
    ERR_clear_error();
    throw std::runtime_error(message);
}

// Lets a unique_ptr own the context, so it is freed on each path that throws out of EncryptString
// or DecryptString.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The key folder holds raw secret keys: it is made owner-only.
void CreateKeysDirectoryIfMissing() {
    const std::filesystem::path directory = KeysDirectory();
    // Creating first and looking afterwards leaves no gap between a test and the creation. An
    // existing folder is fine; a file of that name is an error.
    if (::mkdir(directory.c_str(), 0700) == 0) return;
    if (errno == EEXIST && std::filesystem::is_directory(directory)) return;
    ThrowErrno("Could not create the key folder '" + directory.string() + "'");
}

void RandomBytes(unsigned char* out, std::size_t count) {
    // Any result but 1 means the buffer may not be random, so it must not be used as a key or an
    // IV.
    if (RAND_bytes(out, static_cast<int>(count)) != 1) ThrowOpenSsl("The secure random source failed");
}

// A key file's bytes, or the console line that refuses it. Only a regular file is read, without blocking,
// and only one of exactly KeyLength bytes is a key.
struct KeyFileRead {
    // One of the two is filled: an empty refusal means that bytes holds exactly KeyLength bytes.
    std::vector<std::byte> bytes;
    std::string refusal;
};

KeyFileRead ReadKeyFile(const std::filesystem::path& path) {
    // KeyLength is also the read limit: a file of 33 bytes comes back as too large, one of 31 as
    // too short, and both get the same refusal.
    const Platform::RegularFileRead read = Platform::ReadRegularFile(path, KeyLength);
    if (read.outcome == Platform::RegularFileRead::Outcome::NotRegular)
        return {{}, "Error: Key file is not a regular file: " + path.string()};
    if (read.outcome == Platform::RegularFileRead::Outcome::TooLarge || read.bytes.size() != KeyLength)
        return {{}, "Error: Key file is not " + std::to_string(KeyLength) + " bytes long: " + path.string()};
    std::vector<std::byte> bytes(KeyLength);
    std::memcpy(bytes.data(), read.bytes.data(), KeyLength);
    return {std::move(bytes), {}};
}

// The last path component without its extension (from its last dot; a name that is all extension is empty).
std::string NameWithoutExtension(const std::filesystem::path& path) {
    // "NewKey(1).key" gives "NewKey(1)" and "a.b.key" gives "a.b". path::stem() would differ for
    // ".key", which it returns unchanged.
    std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

// The key length alone picks the AES variant; an empty key is refused like any other odd length.
// The returned cipher belongs to OpenSSL and is not freed.
const EVP_CIPHER* CbcCipherFor(std::size_t keyLength) {
    switch (keyLength) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            throw std::invalid_argument("Specified key is not a valid size for this algorithm.");
    }
}

// A character's position is its 6-bit value, from A = 0 to / = 63; FromBase64 builds its table
// from this order.
constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string ToBase64(const std::vector<unsigned char>& bytes) {
    // Each started group of 3 bytes becomes 4 characters: 32 bytes need 4 * 11 = 44, plus one for
    // the NUL, which the resize below cuts off.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Standard alphabet with "=" padding; blanks, tabs and line ends anywhere are ignored.
std::vector<unsigned char> FromBase64(std::string_view text) {
    // Built once, on the first call. -1 marks every byte that is not a digit, "=" included, so
    // padding takes the error branch below and must prove its place there.
    static const std::array<int, 256> values = [] {
        std::array<int, 256> table{};
        table.fill(-1);
        for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(Base64Alphabet[i])] = i;
        return table;
    }();
    std::string digits;
    digits.reserve(text.size());
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') digits += c;
    }
    const auto invalid = [] { throw std::invalid_argument("The input is not a valid Base-64 string."); };
    // Missing padding is refused, not filled in. Empty input passes and gives no bytes.
    if (digits.size() % 4 != 0) invalid();
    std::size_t padding = 0;
    if (!digits.empty() && digits.back() == '=') {
        // The length is a multiple of 4 and not zero here, so a second last character exists.
        padding = digits[digits.size() - 2] == '=' ? 2 : 1;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(digits.size() / 4 * 3);
    for (std::size_t i = 0; i < digits.size(); i += 4) {
        const bool last = i + 4 == digits.size();
        // Four digits of 6 bits make 24 bits, taken out as bytes from the top. "QQ==" has Q = 16,
        // so the group is 0x410000; with padding 2 only one byte is kept, 0x41.
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(digits[i + j]);
            int value = values[c];
            if (value < 0) {
                // "=" counts only in the last group and only in its final padding places. "Q=Q="
                // has padding 1, so the "=" at place 1 is refused; so is "QQ==" followed by more
                // digits.
                if (!(last && c == '=' && j >= 4 - padding)) invalid();
                value = 0;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        const std::size_t count = last ? 3 - padding : 3;
        for (std::size_t k = 0; k < count; ++k)
            bytes.push_back(static_cast<unsigned char>(group >> (16 - 8 * k)));
    }
    return bytes;
}

// Plaintext bytes to text as a reader that honours byte-order marks would decode them.
std::string DecodeText(std::string_view bytes) {
    // On a text shorter than the mark, substr just returns less and the comparison fails.
    const auto startsWith = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    using namespace std::string_view_literals;
    if (startsWith("\xFE\xFF"sv)) return Utf8::FromUtf16(bytes, true);
    // Must come before the UTF-16 test below, because this mark begins with the same two bytes FF
    // FE. The sv suffix keeps the two zero bytes, at which a plain C string would end.
    if (startsWith("\xFF\xFE\x00\x00"sv)) return Utf8::FromUtf32(bytes, false);
    if (startsWith("\xFF\xFE"sv)) return Utf8::FromUtf16(bytes, false);
    if (startsWith("\x00\x00\xFE\xFF"sv)) return Utf8::FromUtf32(bytes, true);
    if (startsWith("\xEF\xBB\xBF"sv)) bytes.remove_prefix(3);
    return Utf8::Sanitize(bytes);
}

// Borrows the vector's storage: valid only while the key lives and is not resized.
const unsigned char* KeyData(const std::vector<std::byte>& key) {
    return reinterpret_cast<const unsigned char*>(key.data());
}

}  // namespace

std::filesystem::path KeysDirectory() {
    // Worked out once and kept, so the folder does not depend on the working directory.
    static const std::filesystem::path directory = Platform::ExecutableDirectory() / "ServerKeys";
    return directory;
}

// The folder is made first, so that the clean-up has one to look through. The prefix is the one
// GenerateNewAESKey writes under, so finished keys are not matched.
void Initialize() {
    CreateKeysDirectoryIfMissing();
    Platform::RemoveStaleTemporaryFiles(KeysDirectory(), TemporaryKeyPrefix);
}

// Holds the keys generated in this run; SetCurrentActiveKey adds nothing to it. A push_back may
// move the elements, so a reference to one must not be kept across GenerateNewAESKey.
std::vector<AESKeyInfo>& AESKeys() {
    static std::vector<AESKeyInfo> keys;
    return keys;
}

// A copy of its own, not a link into AESKeys(). It starts out default-constructed, until
// SetCurrentActiveKey or TestEncryption fills it.
AESKeyInfo& CurrentActiveKey() {
    static AESKeyInfo key;
    return key;
}

// Makes and lists a key but leaves the active key alone.
void GenerateNewAESKey() {
    CreateKeysDirectoryIfMissing();
    std::array<unsigned char, KeyLength> key{};
    RandomBytes(key.data(), key.size());

    // Written whole and flushed under a temporary name, and only then given its own: a key file holds the
    // whole key or does not exist. The temporary file is owner-only from the start, since it holds a secret.
    Platform::TemporaryFile file((KeysDirectory() / TemporaryKeyPrefix).string());
    // The length is passed along because a random key may contain zero bytes.
    file.Write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    OPENSSL_cleanse(key.data(), key.size());
    // Flushed before the rename, so that after a crash the final name cannot lead to a file with
    // missing contents.
    file.Sync();
    // Taking a name only when it is free makes the test for a free name and the naming one step.
    std::string name = "NewKey";
    std::filesystem::path path = KeysDirectory() / (name + KeyExtension);
    // With NewKey.key and NewKey(1).key taken, the first two tries fail and the key becomes
    // NewKey(2).key.
    for (std::uint64_t counter = 1; !file.RenameIfFree(path); ++counter) {
        name = "NewKey(" + std::to_string(counter) + ")";
        path = KeysDirectory() / (name + KeyExtension);
    }
    // The rename changes the folder, not the file, so the folder needs its own flush for the new
    // name to last.
    Platform::SyncDirectoryOf(path);

    // The array was wiped above, so the listed bytes come from the file. If it no longer reads as
    // a key, nothing is listed.
    KeyFileRead read = ReadKeyFile(path);
    if (!read.refusal.empty()) throw std::runtime_error("The key file '" + path.string() + "' changed.");
    AESKeys().push_back(AESKeyInfo{name, std::move(read.bytes)});
}

void SetCurrentActiveKey(const std::string& keyNameOrPath) {
    // A leading slash means a full path, used as given. Anything else is a name in the key folder
    // and gets the extension: "NewKey" leads to NewKey.key, while "NewKey.key" would look for
    // NewKey.key.key.
    const std::filesystem::path path = !keyNameOrPath.empty() && keyNameOrPath.front() == '/'
                                           ? std::filesystem::path(keyNameOrPath)
                                           : KeysDirectory() / (keyNameOrPath + KeyExtension);
    std::error_code error;
    // The overload with an error code turns a failed lookup into the console line below instead of
    // an exception.
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
        Program::MsgOut("Error: Key file not found at " + path.string());
        return;
    }
    KeyFileRead read = ReadKeyFile(path);
    // The active key is replaced only after every check, so a refused file leaves the old one in
    // use.
    if (!read.refusal.empty()) {
        Program::MsgOut(read.refusal);
        return;
    }
    CurrentActiveKey() = AESKeyInfo{NameWithoutExtension(path), std::move(read.bytes)};
    Program::MsgOut("Active AES key set to: " + CurrentActiveKey().Name);
}

void TestEncryption(const std::string& text) {
    GenerateNewAESKey();
    // Copies the key just appended. The test's key stays active afterwards and its file stays in
    // the folder.
    CurrentActiveKey() = AESKeys().back();
    const AESKeyInfo& key = CurrentActiveKey();
    Program::MsgOut("Generated new AES key.");
    Program::MsgOut("Active key: " + key.Name);
    const std::string encrypted = EncryptString(text, key.Key);
    Program::MsgOut("Encrypted message: " + encrypted);
    Program::MsgOut("Decrypted message: " + DecryptString(encrypted, key.Key));
}

std::string EncryptString(std::string_view text, const std::vector<std::byte>& key) {
    const EVP_CIPHER* cipher = CbcCipherFor(key.size());
    // OpenSSL takes lengths as int; the margin of 32 bytes keeps the whole buffer below within
    // that range too.
    if (text.size() > static_cast<std::size_t>(INT_MAX) - 2 * IvLength) {
        throw std::length_error("The text is too long to encrypt.");
    }
    // The layout is the IV, then the ciphertext, with up to one block of padding. A text of 5
    // bytes gets 16 + 5 + 16 = 37 bytes, of which 32 are used.
    std::vector<unsigned char> output(IvLength + text.size() + IvLength);
    // A fresh IV for each call, so the same text under the same key gives different output. It
    // goes in front because DecryptString needs it and takes it from there.
    RandomBytes(output.data(), IvLength);

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) ThrowOpenSsl("Could not create a cipher context");
    if (EVP_EncryptInit_ex(context.get(), cipher, nullptr, KeyData(key), output.data()) != 1) {
        ThrowOpenSsl("Could not set up the cipher");
    }
    int written = 0;
    // Writes whole blocks only: for 20 bytes written is 16, and the other 4 wait for the final
    // call.
    if (EVP_EncryptUpdate(context.get(), output.data() + IvLength, &written,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1) {
        ThrowOpenSsl("Encryption failed");
    }
    int tail = 0;
    // Adds 1 to 16 bytes of padding; a text that fills its last block, or an empty one, gets a
    // full extra block.
    if (EVP_EncryptFinal_ex(context.get(), output.data() + IvLength + written, &tail) != 1) {
        ThrowOpenSsl("Encryption failed");
    }
    output.resize(IvLength + static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    return ToBase64(output);
}

std::string DecryptString(std::string_view encrypted, const std::vector<std::byte>& key) {
    const std::vector<unsigned char> data = FromBase64(encrypted);
    if (data.size() > static_cast<std::size_t>(INT_MAX) - IvLength) {
        throw std::length_error("The encrypted text is too long to decrypt.");
    }
    // Without this check the subtraction for cipherLength would wrap around to a huge size.
    if (data.size() < IvLength) throw std::invalid_argument("The encrypted text is shorter than its IV.");
    const EVP_CIPHER* cipher = CbcCipherFor(key.size());

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) ThrowOpenSsl("Could not create a cipher context");
    if (EVP_DecryptInit_ex(context.get(), cipher, nullptr, KeyData(key), data.data()) != 1) {
        ThrowOpenSsl("Could not set up the cipher");
    }
    const std::size_t cipherLength = data.size() - IvLength;
    // OpenSSL asks for up to one block more room than the input while decrypting; the surplus is
    // cut off below.
    std::string plain(cipherLength + IvLength, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), out, &written, data.data() + IvLength,
                          static_cast<int>(cipherLength)) != 1) {
        ThrowOpenSsl("Decryption failed");
    }
    int tail = 0;
    // The last block is held back until here, where its padding is checked and removed. Damaged
    // data or another key can show up as this failure.
    if (EVP_DecryptFinal_ex(context.get(), out + written, &tail) != 1) {
        ThrowOpenSsl("Padding is invalid and cannot be removed");
    }
    // For the 5-byte text above, written is 0 and tail is 5.
    plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
    return DecodeText(plain);
}

// Changes only the switch in memory: "config.json" is not rewritten, so the choice ends with the
// process.
void SetStoreMsgLogEncrypted(bool value) {
    Program::ServerConfiguration::StoreMsgLogEncrypted = value;
    Program::MsgOut(std::string("Encrypt storage set to ") + (value ? "True" : "False"));
}

// Like the setter above, in memory only; this switch starts out true.
void SetDisplayDecryptedMessageLog(bool value) {
    Program::ServerConfiguration::DisplayDecryptedMessageLog = value;
    Program::MsgOut(std::string("Decrypt incoming for preview set to ") + (value ? "True" : "False"));
}

}  // namespace EncryptionHandler
