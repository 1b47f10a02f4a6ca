// NameList: a list of user names under its own lock.
#include "server/network/name_list.h"

#include <algorithm>

namespace Program {

// Holds the names in one vector in insertion order, with each public method keeping the lock for
// its whole body. The search helper takes no lock and relies on its caller's.
std::size_t NameList::Append(const Names& entries) {
    Platform::MutexLock lock(lock_);
    names_.insert(names_.end(), entries.begin(), entries.end());
    return names_.size();
}

bool NameList::AddIfMissing(const std::string& name) {
    Platform::MutexLock lock(lock_);
    // The check and the append share one hold of the lock, so two threads adding the same name at
    // once leave a single entry.
    if (ContainsLocked(name)) return false;
    names_.emplace_back(name);
    return true;
}

bool NameList::RemoveFirst(std::string_view name) {
    Platform::MutexLock lock(lock_);
    const auto it = std::find_if(names_.begin(), names_.end(),
                                 [&](const auto& entry) { return entry && *entry == name; });
    if (it == names_.end()) return false;
    names_.erase(it);
    return true;
}

bool NameList::Contains(std::string_view name) const {
    Platform::MutexLock lock(lock_);
    return ContainsLocked(name);
}

NameList::Names NameList::Snapshot() const {
    Platform::MutexLock lock(lock_);
    return names_;
}

bool NameList::ContainsLocked(std::string_view name) const {
    return std::any_of(names_.begin(), names_.end(),
                       [&](const auto& entry) { return entry && *entry == name; });
}

}  // namespace Program
