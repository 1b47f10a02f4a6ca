// Hash combination for the value records: the record's type, then each member in declaration order
// (an absent text counts as 0). Internal to the library.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

namespace RecordHash {

inline void Combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}

inline std::size_t Of(const std::optional<std::string>& text) {
    return text ? std::hash<std::string>{}(*text) : 0;
}

template <class Record, class... Members>
std::size_t Make(const Members&... members) {
    std::size_t seed = typeid(Record).hash_code();
    (Combine(seed, members), ...);
    return seed;
}

}  // namespace RecordHash
