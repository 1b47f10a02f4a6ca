// The console command "encryption": its sub-commands genkey, set, test and help over EncryptionHandler.
// Errors of the key operations escape to the console loop, which reports them.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "server/console/command_line.h"
#include "server/console/command_parser.h"
#include "server/keys/encryption_handler.h"
#include "server/output/msg_out.h"
#include "server/platform/system.h"

namespace Program::CommandParser {
namespace {

// Routes the words typed after "encryption" to the key and cipher functions of EncryptionHandler,
// or prints why it can't. HandleEncryptionCommand chooses by the first word and passes the whole
// list on, so SetCommand finds its option at index 1 and the value at index 2. Keys and switches
// live behind EncryptionHandler; only the help text is kept here. Nothing is caught, so a line
// printed after a call means that the call returned.
std::string Blanks(std::size_t count) { return std::string(count, ' '); }

const std::string& EncryptionHelpText() {
    static const std::string text = [] {
        const std::initializer_list<std::string> lines = {
            "",
            "Usage: encryption [genkey|set|test]",
            "",
            "Options:",
            Blanks(5) + "genkey",
            Blanks(16) + "Generates a new AES key in the keys directory.",
            Blanks(5) + "set" + Blanks(5) + "encryptstored" + Blanks(5) + "true|false",
            Blanks(16) + "Use current AES key to encrypt incoming messages stored.",
            Blanks(13) + "showdecrypted" + Blanks(5) + "true|false",
            Blanks(16) + "Decrypt incoming messages for live preview.",
            Blanks(13) + "aeskey" + Blanks(12) + "keyname/filepath",
            Blanks(16) + "Relative key name or absolute file path to set as active AES key.",
            Blanks(5) + "test" + Blanks(4) + "\"words to test\"",
            Blanks(16) + "Generates a new AES key, encrypts input string, then shows decrypted output.",
            Blanks(28),
        };
        std::string joined;
        bool first = true;
        for (const std::string& line : lines) {
            // The break goes before each line but the first, so the text ends without one. The
            // first entry is empty, hence the text starts with "\r\n" and then "Usage".
            if (!first) joined += "\r\n";
            first = false;
            joined += line;
        }
        return joined;
    }();
    return text;
}

void SetCommand(const std::vector<std::string>& args) {
    // The count includes the word "set": "set aeskey" has 2 words and is refused, "set aeskey
    // NewKey" has 3.
    if (args.size() < 3) {
        MsgOut("Insufficient arguments for set command.");
        return;
    }
    const std::string& option = args[1];
    const std::string& value = args[2];
    // Handled before the boolean parse, because this value is a key name or path.
    if (option == "aeskey") {
        EncryptionHandler::SetCurrentActiveKey(value);
        return;
    }
    // Empty when the value is no boolean word; that case and an unknown option both end in the
    // last branch.
    const std::optional<bool> flag = ParseBooleanWord(value);
    if (flag && option == "encryptstored") {
        EncryptionHandler::SetStoreMsgLogEncrypted(*flag);
    } else if (flag && option == "showdecrypted") {
        EncryptionHandler::SetDisplayDecryptedMessageLog(*flag);
    } else {
        MsgOut("Invalid encryption set command.");
    }
}

}  // namespace

void HandleEncryptionCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        MsgOut("Invalid parameter count. Type 'encryption help' for help page.", MsgLevel::Error);
        return;
    }
    // Only the sub-command is lower-cased; key names, paths and test text keep their case.
    const std::string sub = Platform::ToLowerCulture(args[0]);
    if (sub == "genkey") {
        EncryptionHandler::GenerateNewAESKey();
        MsgOut("New AES key generated.");
    } else if (sub == "set") {
        SetCommand(args);
    } else if (sub == "test") {
        if (args.size() >= 2) {
            EncryptionHandler::TestEncryption(JoinWords(args, 1));
        } else {
            MsgOut("No test message provided.");
        }
    } else if (sub == "help") {
        MsgOut(EncryptionHelpText());
    } else {
        MsgOut("Unknown encryption command. Type 'encryption help' for context.", MsgLevel::Error);
    }
}

}  // namespace Program::CommandParser
