// NameList: a list of user names under its own lock, for the white list and the black list. A null entry
// (from "config.json") matches no user name and lists as empty. Every member is thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform/thread_safety.h"

namespace Program {

class NameList {
public:
    using Names = std::vector<std::optional<std::string>>;

    NameList() = default;
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;

    // Appends every entry, duplicates included (the configuration's lists are taken as written); returns the
    // size afterwards.
    std::size_t Append(const Names& entries);
    // Appends the name unless the list holds it already; false when it did.
    bool AddIfMissing(const std::string& name);
    // Removes the first entry equal to the name; false when there was none.
    bool RemoveFirst(std::string_view name);
    // Exact comparison; a null entry matches nothing.
    bool Contains(std::string_view name) const;
    // A copy of the entries, in list order.
    Names Snapshot() const;

private:
    bool ContainsLocked(std::string_view name) const REQUIRES(lock_);

    mutable Platform::Mutex lock_;
    Names names_ GUARDED_BY(lock_);
};

}  // namespace Program
