// Server directory records of the message vocabulary (registered for serialisation; no exchange uses them):
// ServerCredentials, one public server, and PublicServersList, a list of them, with their text forms.
#include "messages/server_directory.h"

std::string ServerCredentials::ToString() const {
    std::string out;
    if (Name) out += *Name;
    out += " - ";
    if (Description) out += *Description;
    return out;
}

std::string PublicServersList::ToString() const {
    std::string out;
    if (!Servers) return out;
    for (const auto& entry : *Servers) {
        if (entry) out += entry->ToString();
        out += "\r\n";
    }
    return out;
}
