// RoomDefinedSchema with its two room lists: the room layout of "config.json" that every admitted client
// receives, with the client's UDP port.
#include "messages/room_layout.h"

namespace {

void Append(std::string& out, const std::optional<std::string>& text) {
    if (text) out += *text;
}

template <class List>
void AppendEntries(std::string& out, const std::optional<List>& list) {
    if (!list) return;
    for (const auto& entry : *list) {
        if (entry) {
            Append(out, entry->name);
            out += " - ";
            Append(out, entry->description);
        } else {
            out += " - ";
        }
        out += "\r\n";
    }
}

}  // namespace

std::string RoomDefinedSchema::ToString() const {
    std::string out;
    Append(out, name);
    out += ": ";
    Append(out, description);
    out += "\r\nRooms\r\n";
    AppendEntries(out, rooms);
    out += "Voicerooms\r\n";
    AppendEntries(out, voicerooms);
    return out;
}
