// Server directory records of the message vocabulary (registered for serialisation; no exchange uses them):
// ServerCredentials, one public server, and PublicServersList, a list of them, with their text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ServerCredentials {
public:
    std::optional<std::int32_t> ID;
    std::optional<std::string> Name;
    std::optional<std::string> Description;
    std::optional<std::string> IP;
    std::optional<std::int32_t> Port;
    std::optional<std::int32_t> OwnerID;

    std::string ToString() const;  // Name - Description
};

class PublicServersList {
public:
    std::optional<std::vector<std::optional<ServerCredentials>>> Servers;

    std::string ToString() const;  // each entry's text form followed by CR LF
};
