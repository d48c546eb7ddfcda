// The duplicate cache's front: keys the cache holds, kept whole in a small
// fixed table, so that a repeat of a recent event is told by comparing its
// key byte for byte instead of taking its keyed digest. The table is only
// ever a subset of the cache (its owner empties both together), and a slot
// is chosen by an unkeyed hash: keys that a process in a container makes
// collide only push each other out, and are then looked up by their digest
// as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vrex {

class RecentKeys {
public:
    // Keys longer than this are not kept (they are looked up by digest).
    static constexpr std::size_t kMaxKey = 240;
    static constexpr std::size_t kSlots = 512;

    RecentKeys();

    static std::uint64_t hashOf(std::string_view key);
    // True when key was remembered since the last clear().
    bool contains(std::string_view key, std::uint64_t hash) const;
    // key: one the duplicate cache holds.
    void remember(std::string_view key, std::uint64_t hash);
    void clear();

private:
    struct Slot {
        std::uint32_t generation = 0;  // valid when equal to generation_
        std::uint32_t length = 0;
        char bytes[kMaxKey];
    };
    std::size_t first(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & (kSlots - 1); }
    std::size_t second(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> 40) & (kSlots - 1); }
    bool holds(const Slot &slot, std::string_view key) const;

    std::vector<Slot> slots_;
    std::uint32_t generation_ = 1;
};

}  // namespace vrex
