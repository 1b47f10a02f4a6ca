// CommandParser: the operator console loop on the main thread, the command table and the command handlers.
#include "server/console/command_parser.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "server/config/server_configuration.h"
#include "server/console/command_line.h"
#include "server/console/shutdown.h"
#include "server/keys/encryption_handler.h"
#include "server/network/connection_manager.h"
#include "server/output/msg_out.h"
#include "server/platform/console.h"
#include "server/platform/ignored_failure.h"
#include "server/platform/system.h"
#include "server/storage/room_config_edits.h"

namespace Program::CommandParser {
namespace {

using Names = std::vector<std::optional<std::string>>;

constexpr const char* CrLf = "\r\n";

// The line end goes between the lines and not after the last, so a closing empty entry makes the
// text end in a line end: "a" and "" give "a", CR, LF.
std::string JoinLines(std::initializer_list<std::string_view> lines) {
    std::string text;
    bool first = true;
    for (const std::string_view line : lines) {
        if (!first) text += CrLf;
        first = false;
        text += line;
    }
    return text;
}

std::string Indented(std::size_t blanks, std::string_view text) {
    return std::string(blanks, ' ') + std::string(text);
}

const std::string& HelpText() {
    // Built on the first call and then reused. The views in the list point into temporary strings
    // from Indented, which live until the whole initialisation is done; JoinLines has copied their
    // characters by then.
    static const std::string text = JoinLines({
        "",
        "Commands grouped by their general category.",
        "Every command listed has a help page, just type '[command] help'",
        "",
        "User Administrative:",
        Indented(5, "ban"),
        Indented(5, "unban"),
        Indented(5, "allow"),
        Indented(5, "disallow"),
        "",
        Indented(5, "setpublic"),
        Indented(5, "setprivate"),
        "",
        Indented(5, "showall"),
        "",
        "Server Layout and Schema:",
        Indented(5, "mkroom"),
        Indented(5, "rmroom"),
        "",
        "Encrypion:",
        Indented(5, "encryption"),
        "",
        "Other:",
        Indented(5, "endall"),
        Indented(5, ""),
        "",
    });
    return text;
}

// The common argument rule of the four name commands: the name, or nullopt when the usage was shown.
std::optional<std::string> NameArgument(const std::vector<std::string>& args, std::string_view usage) {
    // The split keeps empty words, so "ban " arrives as one empty argument and "ban  alice" as two
    // arguments; both get the usage as an error. A name with a blank in it cannot be given.
    if (args.size() != 1 || args[0].empty()) {
        MsgOut(usage, MsgLevel::Error);
        return std::nullopt;
    }
    // An exact comparison: "help" in lower case asks for the usage, while "Help" is taken as a
    // name.
    if (args[0] == "help") {
        MsgOut(usage);
        return std::nullopt;
    }
    return args[0];
}

// Turns the end of input into an exception, so that a loop waiting for an answer cannot ask
// forever. A caller that doesn't catch it leaves it to HandleInput, which reports the command as
// failed.
std::string ReadConsoleLineOrThrow() {
    std::optional<std::string> line = Platform::Console::ReadLine();
    if (!line) throw std::runtime_error("Console input ended.");
    return std::move(*line);
}

// Does nothing for a user who is not connected. The room variable is there only because
// UserIsConnected takes it; nothing here reads it. The message is printed whatever AttemptKickUser
// returns.
void KickAfterBan(const std::string& name) {
    std::string room;
    if (!ConnectionManager::UserIsConnected(name, room)) return;
    std::string message;
    ConnectionManager::AttemptKickUser(name, message);
    MsgOut(message);
}

}  // namespace

const std::vector<std::pair<std::string, Handler>>& Commands() {
    // HandleInput compares the lower-cased command word exactly with these names, so a name with a
    // capital letter in it could not be reached. The table is built on the first call.
    static const std::vector<std::pair<std::string, Handler>> commands = {
        {"ban", BanCommand},
        {"unban", UnbanCommand},
        {"allow", AllowCommand},
        {"disallow", DisallowCommand},
        {"showall", ShowAllCommand},
        {"help", ShowHelp},
        {"encryption", HandleEncryptionCommand},
        {"mkroom", CreateRoomCommand},
        {"rmroom", RemoveRoomCommand},
        {"setpublic", SetPublicCommand},
        {"setprivate", SetPrivateCommand},
        {"endall", EndAllCommand},
    };
    return commands;
}

// Each line is split, its first word is looked up in the table, and the handler found there runs
// to its end before the next line is read. Handlers may read further lines themselves, as mkroom
// does for its questions.
void HandleInput() {
    MsgOut("Type 'help' to display help message.");
    // Only the end of input gives nullopt. An empty line is still a value: it yields an empty
    // command word, which is reported as not recognized, and the loop goes on.
    while (std::optional<std::string> line = Platform::Console::ReadLine()) {
        const CommandLine parsed = SplitCommandLine(*line);
        // Only the command word is lower-cased; the arguments keep their case. "BAN Alice" runs
        // ban with the name "Alice".
        const std::string word = Platform::ToLowerCulture(parsed.command);
        const auto& commands = Commands();
        const auto entry = std::find_if(commands.begin(), commands.end(),
                                        [&](const auto& command) { return command.first == word; });
        if (entry == commands.end()) {
            MsgOut(word + " is not a recognized command.", MsgLevel::Error);
            continue;
        }
        // An exception ends the one command, not the console loop. Changes that the handler made
        // before it threw are not undone here.
        try {
            entry->second(parsed.args);
        } catch (...) {
            Platform::IgnoreFailure("a console command");
            MsgOut("An error occurred.");
        }
    }
}

// The four name commands differ only in their list, their direction and their texts.
struct NameCommand {
    // A reference to the shared list itself, so the static NameCommand objects below act on the
    // list's current content.
    NameList& list;
    bool add;  // add when missing, else remove the first entry
    std::string_view usage;
    // Plain function pointers, so the lambdas given for them cannot capture anything; the name
    // reaches them as the parameter.
    std::string (*done)(const std::string& name);  // a plain line
    std::string (*unchanged)(const std::string& name);
    MsgLevel unchangedLevel;
    // Set for ban alone; the other three commands leave open connections as they are.
    bool kickWhenDone;
};

void RunNameCommand(const NameCommand& command, const std::vector<std::string>& args) {
    const std::optional<std::string> name = NameArgument(args, command.usage);
    if (!name) return;
    // The list decides and changes in one call and reports whether it changed. There is no
    // separate lookup here, so no other thread can alter the list between a check and the change.
    const bool changed = command.add ? command.list.AddIfMissing(*name) : command.list.RemoveFirst(*name);
    // An unchanged list ends the command, so a second ban of the same name prints "is already
    // banned" and does not try to kick the user again.
    if (!changed) {
        MsgOut(command.unchanged(*name), command.unchangedLevel);
        return;
    }
    MsgOut(command.done(*name));
    if (command.kickWhenDone) KickAfterBan(*name);
}

void BanCommand(const std::vector<std::string>& args) {
    // The values follow the field order of NameCommand: the first true means add to the list, the
    // last one means kick afterwards.
    static const NameCommand command{
        ConnectionManager::Blacklist,
        true,
        "Usage: ban [username]",
        [](const std::string& name) { return "\"" + name + "\" has been banned."; },
        [](const std::string& name) { return name + " is already banned."; },
        MsgLevel::Info,
        true};
    RunNameCommand(command, args);
}

void UnbanCommand(const std::vector<std::string>& args) {
    // With add false the name's first entry is removed. Should the name stand in the list twice,
    // one entry would remain and a second unban would be needed.
    static const NameCommand command{ConnectionManager::Blacklist,
                                     false,
                                     "Usage: unban [username]",
                                     [](const std::string& name) { return name + " has been unbanned."; },
                                     [](const std::string& name) { return name + " is not banned."; },
                                     MsgLevel::Info,
                                     false};
    RunNameCommand(command, args);
}

void AllowCommand(const std::vector<std::string>& args) {
    // Changes the white list and nothing else; whether the server is private is set by setpublic
    // and setprivate.
    static const NameCommand command{ConnectionManager::Whitelist,
                                     true,
                                     "Usage: allow [username]",
                                     [](const std::string& name) { return name + " has been allowed."; },
                                     [](const std::string& name) { return name + " is already allowed."; },
                                     MsgLevel::Info,
                                     false};
    RunNameCommand(command, args);
}

void DisallowCommand(const std::vector<std::string>& args) {
    // Takes the name off the white list without kicking: a user of that name who is connected is
    // not disconnected by this command.
    static const NameCommand command{
        ConnectionManager::Whitelist,
        false,
        "Usage: disallow [username]",
        [](const std::string& name) { return name + " has been disallowed."; },
        [](const std::string& name) { return name + " is not on the whitelist."; },
        MsgLevel::Info,
        false};
    RunNameCommand(command, args);
}

void ShowList(const std::vector<std::optional<std::string>>& list, std::string_view title) {
    if (list.empty()) {
        MsgOut("No " + std::string(title) + ".", MsgLevel::Info);
        return;
    }
    MsgOut(std::string(title) + ":", MsgLevel::Info);
    std::string line;
    for (const auto& item : list) {
        // Searching from the start for an equal item gives repeated entries the number of the
        // first one: a, b, a is shown as 1:a, 2:b, 1:a. Two null entries count as equal too.
        const auto first = std::find(list.begin(), list.end(), item);
        line += std::to_string(first - list.begin() + 1);
        line += ':';
        // The item passes through EscapeControls, while the tab that separates the entries is
        // added afterwards and stays a real tab. A null entry leaves just its number and colon.
        if (item) line += EscapeControls(*item);
        line += '\t';
    }
    MsgOut(line);
}

void ShowAllCommand(const std::vector<std::string>& args) {
    constexpr const char* usage = "Usage: showall [banned|whitelisted|active|keys]";
    if (args.size() != 1 || args[0].empty()) {
        MsgOut(usage, MsgLevel::Error);
        return;
    }
    if (args[0] == "help") {
        MsgOut(usage);
        return;
    }
    // From here on letter case is ignored, so "showall Banned" and "showall banned" show the same
    // list.
    const std::string what = Platform::ToLowerCulture(args[0]);
    if (what == "banned") {
        ShowList(ConnectionManager::Blacklist.Snapshot(), "banned users");
    } else if (what == "whitelisted") {
        ShowList(ConnectionManager::Whitelist.Snapshot(), "whitelisted users");
    } else if (what == "active") {
        const std::vector<std::string> users = ConnectionManager::GetActiveUsers();
        // ShowList takes optional names because the two name lists can hold null entries. The
        // active users are plain strings, so each is wrapped and none is null.
        ShowList(Names(users.begin(), users.end()), "active users");
    } else if (what == "keys") {
        const auto& keys = EncryptionHandler::AESKeys();
        if (keys.empty()) {
            MsgOut("No AES keys are loaded.");
        } else {
            // Prints the names alone; the key material does not go to the console.
            for (const auto& key : keys) MsgOut(EscapeControls(key.Name));
        }
    } else if (what == "help") {
        MsgOut("\r\n\r\n");
    } else {
        MsgOut("Unknown showall parameter. Type 'showall help' for context.", MsgLevel::Warning);
    }
}

void ShowHelp(const std::vector<std::string>& args) {
    // A blank typed after the word counts as an empty argument, so "help " is refused as well.
    if (!args.empty()) {
        MsgOut("Help does not accept args.", MsgLevel::Error);
        return;
    }
    MsgOut(HelpText());
}

void CreateRoomCommand(const std::vector<std::string>& args) {
    constexpr const char* usage = "Usage: mkroom roomName voice|chat";
    // The room name must be a single word: "mkroom General Talk chat" has three arguments and gets
    // the usage. The description, read as a line of its own below, may contain blanks.
    if (args.size() != 2) {
        MsgOut(usage, MsgLevel::Error);
        return;
    }
    if (args[0] == "help") {
        MsgOut(usage);
        return;
    }
    const std::string& name = args[0];
    const std::string kind = Platform::ToLowerCulture(args[1]);
    if (kind != "voice" && kind != "chat") {
        MsgOut("Bad parameter '" + kind + "'. Expected 'voice' or 'chat'.", MsgLevel::Error);
        return;
    }

    MsgOut("Set a custom room description? (Y/N) ");
    bool custom = false;
    while (true) {
        // Accepts exactly one letter in either case; "yes" is asked again. This happens before
        // anything is created and outside the try below, so if input ends here the command stops
        // without a room.
        const std::string answer = ReadConsoleLineOrThrow();
        if (Platform::EqualsIgnoreCaseInvariant(answer, "y")) {
            custom = true;
            break;
        }
        if (Platform::EqualsIgnoreCaseInvariant(answer, "n")) break;
        MsgOut("Invalid input. Type 'y' or 'n'.", MsgLevel::Error);
    }
    std::optional<std::string> description;
    if (custom) {
        // An empty line gives an empty description, which differs from the absent one at the end
        // of input.
        ConsoleWrite("Description: ");
        description = Platform::Console::ReadLine();  // absent at the end of input: written as null
    }

    try {
        // With a description the room is created by name first and the description is then passed
        // to UpdateConfigFile; if the first call throws, the second is not made. Without one, a
        // single call takes both name and kind.
        if (custom) {
            DatabaseManager::CreateRoom(name);
            DatabaseManager::UpdateConfigFile(name, kind, "create", description);
        } else {
            DatabaseManager::CreateRoom(name, kind);
        }
        MsgOut("Room '" + name + "' of type '" + kind + "' created successfully.");
    } catch (...) {
        // The failure is handled here, so the operator sees the message about the room and not the
        // general one of HandleInput.
        Platform::IgnoreFailure("mkroom");
        MsgOut("Error creating room.", MsgLevel::Error);
    }
}

void RemoveRoomCommand(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "help") {
        MsgOut("Usage: rmroom roomName");
        return;
    }
    // Joining the arguments restores the rest of the line, so a room name may contain blanks, even
    // several in a row: "rmroom General Discussion" removes the room "General Discussion".
    const std::string name = JoinWords(args);
    try {
        DatabaseManager::DeleteRoom(name);
        MsgOut("Room '" + name + "' removed successfully.");
    } catch (...) {
        Platform::IgnoreFailure("rmroom");
        MsgOut("Error removing room '" + name + "'.", MsgLevel::Error);
    }
}

void SetPublicCommand(const std::vector<std::string>& args) {
    if (!args.empty()) {
        MsgOut("Error: setpublic command does not accept any arguments.", MsgLevel::Error);
        return;
    }
    // Sets the switch in memory; this command does not write to "config.json". The switch is
    // atomic, so other threads can read it while it changes.
    ServerConfiguration::IsPrivate = false;
    MsgOut("Server is now set to public.");
}

void SetPrivateCommand(const std::vector<std::string>& args) {
    if (!args.empty()) {
        MsgOut("Error: setprivate command does not accept any arguments.", MsgLevel::Error);
        return;
    }
    // Like setpublic, this changes the running server's mode only; nobody is disconnected by this
    // command.
    ServerConfiguration::IsPrivate = true;
    MsgOut("Server is now set to private.");
}

// The arguments are ignored, so whatever follows the command word, the shutdown starts at once and
// no question is asked.
void EndAllCommand(const std::vector<std::string>&) { ShutdownAndExit(0); }

}  // namespace Program::CommandParser
