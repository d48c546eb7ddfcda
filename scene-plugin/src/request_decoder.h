// Decoding of plug-in requests. Requests come from another process: every
// key is looked up with its type, values must be in normal form, a key we
// read must appear once, and strings the core library cannot take are
// refused, never shortened.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "glib_helper.h"
#include "zorva_scene_container.h"

namespace zorva::plugin {

inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::size_t kMaxPathBytes = 4095;
inline constexpr const char *kDefaultAddonName = "zorva_container";

// The caller's add-on information, as the core library takes it.
struct Addon {
    std::string name;
    int32_t kind = 0;

    // Valid while this object lives.
    zorva_scene_addon_info info() const { return zorva_scene_addon_info{name.c_str(), kind}; }
};

// The keys a request is read by, in one walk over its entries: unknown keys
// are passed over, each known one keeps its unboxed value (the last copy, as
// a dictionary would) and whether it came more than once.
class Request {
public:
    // Nothing when `request` is null or not of type "a{sv}". The request is
    // borrowed and its references are left as they were.
    static std::optional<Request> open(GVariant *request);

    // The "s" value of `key`, at most `maxBytes` long.
    std::optional<std::string> string(const char *key, std::size_t maxBytes) const;
    // The "i" or "u" value of `key`, when it lies within [min, max].
    std::optional<int64_t> integer(const char *key, int64_t min, int64_t max) const;
    // The add-on from the optional "scene" ("s"), "sync" and "scene_switch"
    // ("b") keys; nothing when one of them is present but unusable.
    std::optional<Addon> addon() const;

    // Every key an entry point reads. A request could carry one of them
    // twice; a dictionary would silently keep the last, and whoever checked
    // the request before us may have read the first. Such a request is refused.
    enum class Key : unsigned { Param1, Param2, Param3, Scene, Sync, SceneSwitch, Count };
    // The key named `name`; Count for a key no entry point reads.
    static Key keyNamed(const char *name);

private:
    Request() = default;
    // The value of `key` when present exactly once, of `type` (any when
    // null) and in normal form.
    GVariant *value(const char *key, const GVariantType *type) const;
    // The value of the key; null when absent (or not a key we read).
    GVariant *last(const char *key) const;
    // Whether `key` appeared in the request once at most.
    bool unique(const char *key) const;

    static constexpr std::size_t kKeys = static_cast<std::size_t>(Key::Count);
    glib_helper::VariantPtr values_[kKeys];  // the unboxed value of each key, the last copy
    unsigned duplicated_ = 0;                // bit i: key i appeared more than once
};

}  // namespace zorva::plugin
