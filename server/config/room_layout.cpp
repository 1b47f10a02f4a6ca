// GetRoomDefinedSchema: the room layout as "config.json" reads at the moment of the call, parsed again only
// when the file changed, so every handshake sees the file's last rewrite without parsing it each time.
#include "server/config/room_layout.h"

#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "messages/serialization_handler.h"
#include "server/config/server_configuration.h"

namespace Program::ServerConfiguration {
namespace {

const Json::Value& RequiredMember(const Json::Value& root, std::string_view key) {
    const Json::Value* value = root.Find(key);
    if (!value) throw std::out_of_range("config.json: the key \"" + std::string(key) + "\" is missing.");
    return *value;
}

std::optional<std::string> TextMember(const Json::Value& root, std::string_view key) {
    const Json::Value& value = RequiredMember(root, key);
    if (value.IsNull()) return std::nullopt;
    if (!value.IsString())
        throw std::logic_error("config.json: \"" + std::string(key) + "\" is neither a string nor null.");
    return value.AsString();
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The clock that file times are taken from.
timespec CoarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

}  // namespace

RoomDefinedSchema ReadRoomDefinedSchema(const std::string& fileName) {
    const Json::Value root = ReadConfigDocument(fileName);
    if (!root.IsObject())
        throw std::logic_error(std::string(ConfigFileName) + ": the document is not an object.");

    RoomDefinedSchema layout;
    layout.name = TextMember(root, "name");
    layout.description = TextMember(root, "description");
    const std::string roomsText = RequiredMember(root, "rooms").ToCompactJson();
    layout.rooms = SerializationHandler::Deserialize<RoomList>(std::string_view(roomsText));
    const std::string voiceroomsText = RequiredMember(root, "voicerooms").ToCompactJson();
    layout.voicerooms = SerializationHandler::Deserialize<VoiceroomList>(std::string_view(voiceroomsText));
    return layout;
}

RoomDefinedSchema GetRoomDefinedSchema() {
    // The file is parsed again only when it changed: a rewrite (mkroom renames a new file over it) has
    // another inode, an edit in place another size, modification time or change time. The change time is the
    // one that no program can set back (`touch -r` puts back only the modification time).
    struct Stamp {
        dev_t device;
        ino_t inode;
        off_t size;
        timespec modified;
        timespec changed;
        bool operator==(const Stamp& o) const {
            return device == o.device && inode == o.inode && size == o.size && Same(modified, o.modified) &&
                   Same(changed, o.changed);
        }
    };
    static std::mutex lock;
    static std::optional<Stamp> cachedStamp;
    static RoomDefinedSchema cached;

    struct stat info {};
    if (::stat(ConfigFileName, &info) != 0)
        return ReadRoomDefinedSchema(ConfigFileName);  // throws as a read does
    const Stamp stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    std::lock_guard guard(lock);
    if (cachedStamp != stamp) {
        cachedStamp.reset();
        cached = ReadRoomDefinedSchema(ConfigFileName);
        // File times advance in clock ticks: a write later in the tick of the change just read would leave
        // the same stamp. Such a stamp is not kept, so the next call reads the file again.
        if (Before(stamp.changed, CoarseNow())) cachedStamp = stamp;
    }
    return cached;
}

}  // namespace Program::ServerConfiguration
