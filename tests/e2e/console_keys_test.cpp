// AES key management at the console of the real server: key files and their names and permissions, the keys
// listed by "showall keys", the active key, and "encryption test" checked against the openssl command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/harness/mounts.h"
#include "tests/e2e/harness/server_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Types AES key commands into a running server and compares the reply lines with exact texts. The
// fixture waits for the prompt before a test body runs, so the first line a test reads answers its
// own command. Replies are taken by count: a command that wrote more lines than asked for would
// shift what the next one reads. The console's word is then checked against the disk, by reading
// key files back and by letting openssl decrypt the ciphertext. The full-disk test works without
// the fixture, because its file system has to be mounted before the server starts.
constexpr const char* Prompt = "Type 'help' to display help message.";

// Binary mode brings key bytes back unchanged. A file that cannot be opened gives an empty string
// and no error, so callers notice it by the size or the content.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mask keeps the set-user-ID, set-group-ID and sticky bits, so a comparison with 0600 also
// shows that these are off. A failed stat gives 0, which no expectation here accepts.
unsigned Mode(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned char because a plain char may be signed, and a byte such as 0xC3 would
    // then give a negative index.
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Base64 with padding; the decoded bytes.
std::string FromBase64(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock counts the bytes that padding stands for. 32 bytes encode to 44 characters
    // ending in one "=", the decoder returns 33, and taking off 1 gives 32 again.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string ToBase64(std::string_view bytes) {
    // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. A 32-byte key needs 4 * ((32 + 2) / 3) + 1 = 45; the resize below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Sends a console line and returns the next `count` lines.
std::vector<std::string> Command(ServerProcess& server, const std::string& line, std::size_t count) {
    server.SendLine(line);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        // After a missing line the loop stops with what it has, so the caller's comparison fails
        // too and the test does not wait again for each remaining line.
        std::optional<std::string> next = server.ReadLine();
        if (!next) {
            ADD_FAILURE() << "missing reply " << i << " to " << line << "\n" << server.Stdout();
            break;
        }
        lines.push_back(*next);
    }
    return lines;
}

class ConsoleKeys : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Start(Config().ToJson());
        server_.WaitForLine(Prompt);
    }
    std::vector<std::string> Command(const std::string& line, std::size_t count) {
        // The qualifier is needed because inside the class the name finds this member, which hides
        // the free function.
        return e2e::Command(server_, line, count);
    }
    fs::path KeyFile(const std::string& name) const { return server_.KeysDir() / (name + ".key"); }

    ServerProcess server_;
};

using Lines = std::vector<std::string>;

TEST_F(ConsoleKeys, KeyFilesAreNumberedOwnerOnlyAndListed) {
    EXPECT_EQ(Mode(server_.KeysDir()), 0700u) << "the key folder is owner-only";
    EXPECT_EQ(Command("encryption genkey", 1), Lines{"New AES key generated."});
    EXPECT_EQ(Command("encryption GENKEY extra", 1), Lines{"New AES key generated."});
    EXPECT_EQ(Command("showall keys", 2), (Lines{"NewKey", "NewKey(1)"}));

    // Removing the file frees its name but leaves the key in the server's list. The next key
    // therefore takes "NewKey" again, and the list shows that name twice, in the order the keys
    // were made.
    fs::remove(KeyFile("NewKey"));
    EXPECT_EQ(Command("encryption genkey", 1), Lines{"New AES key generated."});
    EXPECT_EQ(Command("showall keys", 3), (Lines{"NewKey", "NewKey(1)", "NewKey"}));
    std::vector<std::string> keys;
    for (const char* name : {"NewKey", "NewKey(1)"}) {
        keys.push_back(ReadFile(KeyFile(name)));
        EXPECT_EQ(keys.back().size(), 32u) << name;
        EXPECT_EQ(Mode(KeyFile(name)), 0600u) << name << " is owner-only";
    }
    EXPECT_NE(keys[0], keys[1]);

    // The active key: a key name, or any file by its full path; neither enters the key list.
    EXPECT_EQ(Command("encryption set aeskey NewKey(1)", 1), Lines{"Active AES key set to: NewKey(1)"});
    // The reply drops the folder and only the last extension, so "elsewhere.v2.bin" becomes
    // "elsewhere.v2".
    const fs::path other = server_.Root() / "elsewhere.v2.bin";
    std::ofstream(other, std::ios::binary) << std::string(32, 'k');
    EXPECT_EQ(Command("encryption set aeskey " + other.string(), 1),
              Lines{"Active AES key set to: elsewhere.v2"});
    EXPECT_EQ(Command("showall keys", 3), (Lines{"NewKey", "NewKey(1)", "NewKey"}));

    // No key's bytes reach the console in any usual form.
    const std::string out = server_.Stdout();
    for (const std::string& key : keys) {
        EXPECT_EQ(out.find(key), std::string::npos);
        EXPECT_EQ(out.find(Hex(key)), std::string::npos);
        EXPECT_EQ(out.find(ToBase64(key)), std::string::npos);
    }
}

// The server's own "Decrypted message" only shows that it agrees with itself. Decrypting with a
// second implementation also pins down the format: the IV, then AES-256-CBC ciphertext, all in
// Base64.
TEST_F(ConsoleKeys, EncryptionTestOutputDecryptsWithTheKeyFile) {
    struct Case {
        std::string text;
        std::size_t
            decodedLength;  // 16 bytes of IV, then whole blocks of 16 with at least one byte of padding
    };
    // The doubled first case feeds the comparison of ciphertexts at the end. An empty text still
    // takes one block of padding, 16 + 16 = 32. Sixteen bytes fill a block exactly, so padding
    // adds another, 16 + 32 = 48. The last text is 10 bytes of UTF-8 whose two blanks in a row
    // have to survive the splitting of the command line.
    const Case cases[] = {{"hello world", 32},
                          {"hello world", 32},
                          {"", 32},
                          {std::string(16, 'x'), 48},
                          {"caf\xC3\xA9  two", 32}};
    std::vector<std::string> encryptedTexts;
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = index == 0 ? "NewKey" : "NewKey(" + std::to_string(index) + ")";
        ++index;
        const Lines lines = Command("encryption test " + c.text, 4);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "Generated new AES key.");
        EXPECT_EQ(lines[1], "Active key: " + name);
        ASSERT_TRUE(lines[2].starts_with("Encrypted message: ")) << lines[2];
        EXPECT_EQ(lines[3], "Decrypted message: " + c.text);
        const std::string encrypted = lines[2].substr(std::string_view("Encrypted message: ").size());
        encryptedTexts.push_back(encrypted);

        // Independently: the openssl command line decrypts the ciphertext with the key file and the IV.
        const std::string data = FromBase64(encrypted);
        // Must hold before the substr calls below: text that is not valid Base64 decodes to an
        // empty string, and substr(16) on that would throw.
        ASSERT_EQ(data.size(), c.decodedLength) << encrypted;
        const std::string key = ReadFile(KeyFile(name));
        ASSERT_EQ(key.size(), 32u);
        EXPECT_EQ(Mode(KeyFile(name)), 0600u);
        const fs::path cipherFile = server_.Root() / "cipher.bin";
        const fs::path plainFile = server_.Root() / "plain.txt";
        std::ofstream(cipherFile, std::ios::binary) << data.substr(16);
        // Given -K and -iv in hex, openssl uses the key file's bytes as they are and derives
        // nothing from a password. The quotes keep the shell from splitting the paths at blanks.
        const std::string command = "openssl enc -d -aes-256-cbc -K " + Hex(key) + " -iv " +
                                    Hex(data.substr(0, 16)) + " -in '" + cipherFile.string() + "' -out '" +
                                    plainFile.string() + "'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        EXPECT_EQ(ReadFile(plainFile), c.text);
    }
    EXPECT_NE(encryptedTexts[0], encryptedTexts[1]) << "a new key and a new IV every time";
    EXPECT_EQ(Command("showall keys", 5),
              (Lines{"NewKey", "NewKey(1)", "NewKey(2)", "NewKey(3)", "NewKey(4)"}));
}

TEST_F(ConsoleKeys, AKeyFolderThatCannotBeMadeFailsTheCommand) {
    fs::remove_all(server_.KeysDir());
    // With a regular file at this path, neither the folder nor a key file below it can be made.
    std::ofstream(server_.KeysDir()) << "a file in the folder's place";
    EXPECT_EQ(Command("encryption genkey", 1), Lines{"An error occurred."});
    EXPECT_EQ(Command("encryption test hi", 1), Lines{"An error occurred."});
    EXPECT_EQ(Command("showall keys", 1), Lines{"No AES keys are loaded."});
    // The folder is made again when it has only gone missing.
    fs::remove(server_.KeysDir());
    EXPECT_EQ(Command("encryption genkey", 1), Lines{"New AES key generated."});
    EXPECT_EQ(Mode(server_.KeysDir()), 0700u);
    EXPECT_EQ(ReadFile(KeyFile("NewKey")).size(), 32u);
}

// Only a regular file of exactly 32 bytes is a key: a FIFO or a device is refused without being read, a file
// of another length with a line that says so; the active key stays, and the console goes on.
TEST_F(ConsoleKeys, AKeyPathThatIsNotA32ByteRegularFileIsRefusedAndTheConsoleGoesOn) {
    ASSERT_EQ(Command("encryption genkey", 1), Lines{"New AES key generated."});
    ASSERT_EQ(Command("encryption set aeskey NewKey", 1), Lines{"Active AES key set to: NewKey"});

    const fs::path fifo = server_.Root() / "pipe.key";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // server that simply opened it would not reply.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link under a key name, so the file type has to be judged by what it leads to. Reading
    // /dev/zero to its end would not finish.
    fs::create_symlink("/dev/zero", KeyFile("zero"));
    const std::string notRegular = "Error: Key file is not a regular file: ";
    const std::string wrongLength = "Error: Key file is not 32 bytes long: ";
    struct Case {
        std::string argument;
        std::string reply;
    };
    std::vector<Case> cases = {
        {fifo.string(), notRegular + fifo.string()},
        {"/dev/zero", notRegular + "/dev/zero"},
        {"zero", notRegular + KeyFile("zero").string()},
    };
    // The empty file, both neighbours of 32, and 64 * 1024 + 1 = 65537 bytes.
    for (const std::size_t size : {0, 31, 33, 64 * 1024 + 1}) {
        const std::string name = "size" + std::to_string(size);
        std::ofstream(KeyFile(name), std::ios::binary) << std::string(size, 'k');
        cases.push_back({name, wrongLength + KeyFile(name).string()});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(Command("encryption set aeskey " + c.argument, 1), Lines{c.reply}) << c.argument;
    }
    EXPECT_EQ(Command("showall keys", 1), Lines{"NewKey"});
}

// The names in a folder.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A key that cannot be written whole leaves no file behind, so no later "set" can take a part of it.
TEST(ConsoleKeysOnAFullDisk, GenkeyLeavesNoKeyFileUntilSpaceIsBack) {
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace (needs root)";
    ServerProcess server;
    // The folder is made and mounted over before the start, so the server writes its keys to the
    // 64 KiB file system and not beside it.
    fs::create_directory(server.KeysDir());
    Mount disk = Mount::Tmpfs(server.KeysDir(), 64 * 1024, 0700);
    server.Start(Config().ToJson());
    server.WaitForLine(Prompt);
    const fs::path key = server.KeysDir() / "NewKey.key";

    FillFileSystem(server.KeysDir() / "filler");
    EXPECT_EQ(Command(server, "encryption genkey", 1), Lines{"An error occurred."});
    EXPECT_EQ(Names(server.KeysDir()), Lines{"filler"}) << "neither a key nor a temporary file is left";
    EXPECT_EQ(Command(server, "encryption set aeskey NewKey", 1),
              Lines{"Error: Key file not found at " + key.string()});
    EXPECT_EQ(Command(server, "showall keys", 1), Lines{"No AES keys are loaded."});

    fs::remove(server.KeysDir() / "filler");
    EXPECT_EQ(Command(server, "encryption genkey", 1), Lines{"New AES key generated."});
    // The same server succeeds without a restart, and the plain name is still free because the
    // failed attempt left nothing behind.
    EXPECT_EQ(Names(server.KeysDir()), Lines{"NewKey.key"});
    EXPECT_EQ(ReadFile(key).size(), 32u);
    EXPECT_EQ(Mode(key), 0600u);
    EXPECT_EQ(Command(server, "encryption set aeskey NewKey", 1), Lines{"Active AES key set to: NewKey"});
}

}  // namespace
}  // namespace e2e
