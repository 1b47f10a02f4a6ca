// Fuzz target for the message reader and writer: arbitrary bytes, raw and sanitised, read as the four types
// the server reads from clients; whatever reads must write, read back and write to the very same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/json/utf8.h"
#include "messages/serialization_handler.h"

namespace {

[[noreturn]] void Broken(const char* what, std::string_view first, std::string_view second) {
    std::fprintf(stderr, "%s\nfirst:  %.*s\nsecond: %.*s\n", what, static_cast<int>(first.size()),
                 first.data(), static_cast<int>(second.size()), second.data());
    std::abort();
}

template <class T>
void RoundTrip(std::string_view text) {
    std::optional<T> value;
    try {
        value = SerializationHandler::Deserialize<T>(text);
    } catch (const Json::JsonError&) {
        return;
    }
    const std::string written = SerializationHandler::Serialize(value);
    for (const char c : written) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            Broken("written text is not printable ASCII", text, written);
        }
    }
    std::optional<T> again;
    try {
        again = SerializationHandler::Deserialize<T>(written);
    } catch (const Json::JsonError& error) {
        Broken(error.what(), text, written);
    }
    const std::string rewritten = SerializationHandler::Serialize(again);
    if (rewritten != written) Broken("second write differs", written, rewritten);
}

void All(std::string_view text) {
    RoundTrip<CustomDict>(text);
    RoundTrip<IncomingMessage>(text);
    RoundTrip<ConnectRequest>(text);
    RoundTrip<RoomAssignment>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    All(raw);
    const std::string sanitized = Utf8::Sanitize(raw);
    if (sanitized != raw) All(sanitized);
    return 0;
}
