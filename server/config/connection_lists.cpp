// The settings of ConnectionManager that "config.json" fills at start-up: the listening port and the
// white and black lists with their locks.
#include "server/network/connection_manager.h"

#include <algorithm>

namespace Program::ConnectionManager {

std::int32_t Port = 3000;
std::vector<std::optional<std::string>> Whitelist;
std::mutex WhitelistLock;
std::vector<std::optional<std::string>> Blacklist;
std::mutex BlacklistLock;

bool ListContains(const std::vector<std::optional<std::string>>& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry && *entry == name; });
}

}  // namespace Program::ConnectionManager
