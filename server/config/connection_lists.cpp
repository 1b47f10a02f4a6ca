// The settings of ConnectionManager that "config.json" fills at start-up: the listening port and the
// white and black lists with their locks.
#include "server/network/connection_manager.h"

namespace Program::ConnectionManager {

std::int32_t Port = 3000;
std::vector<std::optional<std::string>> Whitelist;
std::mutex WhitelistLock;
std::vector<std::optional<std::string>> Blacklist;
std::mutex BlacklistLock;

}  // namespace Program::ConnectionManager
