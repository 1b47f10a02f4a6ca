// Tests of the AES-CBC text encryption: round trips, the length of the output, and rejected inputs.
#include "server/keys/encryption_handler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace EncryptionHandler {
namespace {

// Exercises the encryption functions with fixed keys and key loading with real files in a
// temporary folder. KeyOf supplies repeatable keys, and DecodedLength measures the output with
// OpenSSL's decoder, independently of the code under test. The cipher tests pass their keys
// directly and share nothing. The key loading test works on the process-wide active key and
// empties it at its end.
std::vector<std::byte> KeyOf(std::size_t length, unsigned char seed = 1) {
    std::vector<std::byte> key(length);
    // Seed 1 gives 1, 8, 15 and so on; another seed changes every byte.
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<std::byte>(seed + i * 7);
    return key;
}

std::size_t DecodedLength(const std::string& base64) {
    std::string out(base64.size(), '\0');
    // EVP_DecodeBlock counts padding as data: 44 characters ending in one "=" return 33, so the
    // padding is taken off to get 32.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
    std::size_t padding = 0;
    if (base64.size() >= 2 && base64.ends_with("==")) {
        padding = 2;
    } else if (base64.ends_with("=")) {
        padding = 1;
    }
    return static_cast<std::size_t>(n) - padding;
}

TEST(EncryptString, RoundTripsAndHasIvPlusPaddedBlocks) {
    const auto key = KeyOf(32);
    // n UTF-8 bytes give 16 + 16 * (n / 16 + 1) decoded bytes.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 32},
        {"hello world", 32},
        {std::string(15, 'a'), 32},
        {std::string(16, 'a'), 48},
        {std::string(31, 'a'), 48},
        {std::string(32, 'a'), 64},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80 \"quoted\"", 48},  // 18 bytes
    };
    for (const auto& [text, length] : cases) {
        const std::string encrypted = EncryptString(text, key);
        // The output must be one line, without the breaks some Base64 encoders insert.
        EXPECT_EQ(encrypted.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(encrypted.size() % 4, 0u);
        EXPECT_EQ(DecodedLength(encrypted), length) << text;
        EXPECT_EQ(DecryptString(encrypted, key), text);
    }
}

TEST(EncryptString, UsesAFreshIvEveryTimeAndTheKeyLengthSelectsTheVariant) {
    const auto key = KeyOf(32);
    // Same text and key, so only the IV can make the two results differ.
    EXPECT_NE(EncryptString("same", key), EncryptString("same", key));
    for (const std::size_t length : {16u, 24u, 32u}) {
        EXPECT_EQ(DecryptString(EncryptString("variant", KeyOf(length)), KeyOf(length)), "variant");
    }
    // Lengths 31 and 0 both reach the throwing default case of the cipher choice.
    EXPECT_THROW(EncryptString("x", KeyOf(31)), std::invalid_argument);
    EXPECT_THROW(EncryptString("x", {}), std::invalid_argument);
}

TEST(DecryptString, RejectsBadInputAndWrongKeys) {
    const auto key = KeyOf(32);
    const std::string good = EncryptString("secret text", key);
    EXPECT_THROW(DecryptString("not base64!", key), std::exception);
    EXPECT_THROW(DecryptString("abc", key), std::exception);                   // length not a multiple of 4
    EXPECT_THROW(DecryptString("ab=c", key), std::exception);                  // padding inside
    EXPECT_THROW(DecryptString("AAAAAAAAAAAAAAAAAAAA", key), std::exception);  // 15 bytes: shorter than an IV
    EXPECT_THROW(DecryptString("AAAAAAAAAAAAAAAAAAAAAA==", key), std::exception);       // an IV and no block
    // The 11-byte text gives 32 bytes, or 44 characters. Without the last 4 there are 30 bytes,
    // which leaves 14 after the IV.
    EXPECT_THROW(DecryptString(good.substr(0, good.size() - 4), key), std::exception);  // partial block
    // A wrong key almost always leaves invalid padding; the rare valid one must not give the text back.
    try {
        EXPECT_NE(DecryptString(good, KeyOf(32, 2)), "secret text");
    } catch (const std::exception&) {
    }
    // Blanks and line ends inside the Base64 text are ignored.
    std::string wrapped = good;
    // The later position is filled first, so the second insertion doesn't shift it.
    wrapped.insert(8, "\r\n");
    wrapped.insert(4, " ");
    EXPECT_EQ(DecryptString(wrapped, key), "secret text");
}

TEST(DecryptString, HonoursByteOrderMarksAndReplacesInvalidUtf8) {
    const auto key = KeyOf(32);
    EXPECT_EQ(DecryptString(EncryptString("\xEF\xBB\xBFhi", key), key), "hi");
    // The explicit length 6 is needed because the UTF-16 text contains NUL bytes, where a plain
    // literal would end.
    EXPECT_EQ(DecryptString(EncryptString(std::string_view("\xFF\xFEh\0i\0", 6), key), key), "hi");
    // C0 never occurs in valid UTF-8; it comes back as EF BF BD, the encoding of U+FFFD.
    EXPECT_EQ(DecryptString(EncryptString("a\xC0z", key), key), "a\xEF\xBF\xBDz");
}

// A fresh folder under the temporary directory, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X in place, so it needs a writable string and not a path's own
        // buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvel-keys-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Returns the bytes written, for comparison with the loaded key. The stream is a temporary, so the
// file is flushed and closed before the return.
std::vector<std::byte> WriteFile(const std::filesystem::path& path, std::size_t size) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i * 31 + 7);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

// A key is 32 bytes: a file of any other length, or one that is no regular file, leaves the active key.
TEST(SetCurrentActiveKey, TakesOnlyARegularFileOfExactly32Bytes) {
    const TempFolder folder;
    const std::vector<std::byte> key = WriteFile(folder.Path() / "good.key", 32);
    SetCurrentActiveKey((folder.Path() / "good.key").string());
    ASSERT_EQ(CurrentActiveKey().Name, "good");
    ASSERT_EQ(CurrentActiveKey().Key, key);

    std::vector<std::string> refused = {"/dev/null", "/dev/zero"};
    for (const std::size_t size : {0, 16, 31, 33, 64 * 1024 + 1}) {
        refused.push_back((folder.Path() / ("size" + std::to_string(size) + ".key")).string());
        WriteFile(refused.back(), size);
    }
    for (const std::string& path : refused) {
        SetCurrentActiveKey(path);
        EXPECT_EQ(CurrentActiveKey().Name, "good") << path;
        EXPECT_EQ(CurrentActiveKey().Key, key) << path;
    }
    CurrentActiveKey() = {};
}

}  // namespace
}  // namespace EncryptionHandler
