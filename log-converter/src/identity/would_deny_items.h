// The distinct would-deny items of each soft-mode container: what a
// permissive event would have denied (its control, path, operation and
// program; control and path in the line format), kept as keyed digests, and
// per container the audit time at which an item it had not shown before
// last appeared. A container quiet for long in soft mode is one that could
// be switched to enforcing.
//
// Bounded by design: items in all and containers (as the repeat tally
// bounds them). An item that cannot be kept is counted as dropped; for a
// container that is kept, it still counts as new (it cannot be told from
// one never seen), so a full set errs towards "not quiet yet".
//
// Saved beside the position file so that a restart does not make the items
// new again; the saved text is read back strictly, with the limits that hold
// for keeping.
#pragma once

#include "base/key_digest.h"
#include "identity/event_counts.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vrex {

inline constexpr std::size_t kWouldDenyItems = 65536;
inline constexpr std::size_t kWouldDenyContainers = kRepeatTallyContainers;
// Longer ids are not kept (their items are dropped); longer names are kept
// as unknown.
inline constexpr std::size_t kWouldDenyIdBytes = 4096;
inline constexpr std::size_t kWouldDenyNameBytes = 1024;
// The longest saved text the limits allow.
inline constexpr std::size_t kMaxWouldDenyText =
    64 + kWouldDenyContainers * (32 + 2 * kWouldDenyIdBytes + 2 * kWouldDenyNameBytes) + kWouldDenyItems * 33;

// The file the items are saved in, beside the position file.
std::string wouldDenyItemsPathFor(const std::string &positionFile);

class WouldDenyItems {
public:
    struct Item {
        int control = 0;  // event kind, as in ParsedRecord
        std::string_view path;
        std::string_view operation;
        std::string_view program;
    };
    struct Container {
        std::string id;
        std::string name;  // "" when unknown
        std::int64_t lastNewMs = 0;
        bool operator==(const Container &) const = default;
    };

    // A key drawn at random.
    WouldDenyItems() = default;
    explicit WouldDenyItems(const KeyDigester::Key &key) : digester_(key) {}

    // Any thread. True when the item is new for its container (its
    // last-new time is then ms); name: the container's name as the event
    // carries it ("" when it carries none, which keeps the one known).
    bool add(std::string_view containerId, std::string_view name, const Item &item, std::int64_t ms);

    // The containers kept, by id.
    std::vector<Container> containers() const;
    std::uint64_t dropped() const;
    std::size_t items() const;

    // The saved text: the key, then each container (by id) with its digests
    // (in order), then "end".
    std::string format() const;
    // Replaces the content by a saved text's; false, the content unchanged,
    // when the text is not one format() writes within the limits.
    bool parse(std::string_view text);

    // Saves to path (0600, replaced atomically) when anything changed since
    // the last save or load; false, with *error set, when it failed.
    bool save(const std::string &path, std::string *error);
    // Loads what path holds. True when loaded or there is no file; false,
    // the content unchanged and *error set, when it cannot be read or used.
    bool load(const std::string &path, std::string *error);

private:
    struct DigestHash {
        std::size_t operator()(const KeyDigest &d) const { return static_cast<std::size_t>(d.low ^ d.high); }
    };
    struct Kept {
        std::string name;
        std::int64_t lastNewMs = 0;
        std::unordered_set<KeyDigest, DigestHash> digests;
    };

    KeyDigest digestOf(const Item &item) const;

    mutable std::mutex mutex_;
    KeyDigester digester_;
    std::unordered_map<std::string, Kept> byContainer_;
    std::size_t items_ = 0;
    std::uint64_t dropped_ = 0;
    // Bumped by every change; savedChange_ is the one last saved (nothing
    // is saved before the first change: no file without items).
    std::uint64_t change_ = 0;
    std::uint64_t savedChange_ = 0;
};

}  // namespace vrex
