/*
 * Decodes a plug-in request of type "a{sv}" in one walk over its entries, keeping for each key in
 * kKeyNames the unboxed value of its last copy and one bit that marks a repeat. Every typed reader
 * (string, integer, and the flag and name checks in addon) goes through value, which refuses a
 * repeated key, a value of the wrong type and a value not in normal form. last only tells whether
 * a key is there, so addon can keep defaults for absent keys yet refuse present ones that fail. A
 * Request exists only through open.
 */
#include "request_decoder.h"

#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace zorva::plugin {

namespace {

// Index i here is Key value i, and keyNamed relies on that; the static_assert checks only the
// count, not the order.
constexpr const char *kKeyNames[] = {"param1", "param2", "param3", "scene", "sync", "scene_switch"};
static_assert(std::size(kKeyNames) == static_cast<std::size_t>(Request::Key::Count));

}  // namespace

// A linear strcmp scan, so `name` must not be null; a name not in the table gives Count, which
// every caller treats as an index out of range.
Request::Key Request::keyNamed(const char *name) {
    for (std::size_t i = 0; i < std::size(kKeyNames); ++i) {
        if (std::strcmp(name, kKeyNames[i]) == 0)
            return static_cast<Key>(i);
    }
    return Key::Count;
}

std::optional<Request> Request::open(GVariant *request) {
    if (request == nullptr || !g_variant_is_of_type(request, G_VARIANT_TYPE_VARDICT))
        return std::nullopt;
    // Children by index, not through a dictionary or a format string: the
    // entries are walked once, and only the values of our keys are unboxed.
    Request decoded;
    // One bit per key index; six keys need bits 0 to 5.
    unsigned seen = 0;
    const gsize entries = g_variant_n_children(request);
    for (gsize i = 0; i < entries; ++i) {
        glib_helper::VariantPtr entry(g_variant_get_child_value(request, i));
        glib_helper::VariantPtr key(g_variant_get_child_value(entry.get(), 0));
        const auto index = static_cast<std::size_t>(keyNamed(g_variant_get_string(key.get(), nullptr)));
        if (index >= kKeys)
            continue;
        const unsigned bit = 1u << index;
        // For "sync" (index 4, bit 16), the first copy finds bit 16 clear in `seen` and adds
        // nothing, while a second copy finds it set and marks key 4 as duplicated.
        decoded.duplicated_ |= seen & bit;
        seen |= bit;
        glib_helper::VariantPtr boxed(g_variant_get_child_value(entry.get(), 1));
        // reset drops any earlier copy, so the last copy is the one kept, while the bit above
        // still makes value refuse the key.
        decoded.values_[index].reset(g_variant_get_variant(boxed.get()));
    }
    return decoded;
}

GVariant *Request::last(const char *key) const {
    const auto index = static_cast<std::size_t>(keyNamed(key));
    return index < kKeys ? values_[index].get() : nullptr;
}

bool Request::unique(const char *key) const {
    const auto index = static_cast<std::size_t>(keyNamed(key));
    // An unknown key counts as unique, but last still gives null for it, so value refuses it
    // anyway.
    return index >= kKeys || (duplicated_ & (1u << index)) == 0;
}

GVariant *Request::value(const char *key, const GVariantType *type) const {
    if (!unique(key))
        return nullptr;
    GVariant *found = last(key);
    // A null `type` accepts any type; integer passes null and then checks the type itself.
    if (found == nullptr || (type != nullptr && !g_variant_is_of_type(found, type)) ||
        !g_variant_is_normal_form(found))
        return nullptr;
    return found;
}

std::optional<std::string> Request::string(const char *key, std::size_t maxBytes) const {
    GVariant *found = value(key, G_VARIANT_TYPE_STRING);
    if (found == nullptr)
        return std::nullopt;
    gsize length = 0;
    const gchar *text = g_variant_get_string(found, &length);
    // `length` is the byte length; a longer string is refused rather than cut.
    if (length > maxBytes)
        return std::nullopt;
    return std::string(text, length);
}

std::optional<int64_t> Request::integer(const char *key, int64_t min, int64_t max) const {
    GVariant *found = value(key, nullptr);
    if (found == nullptr)
        return std::nullopt;
    int64_t number;
    // Only int32 and uint32 are taken; widening to int64 keeps every uint32, e.g. 4294967295,
    // exact before the range check.
    if (g_variant_is_of_type(found, G_VARIANT_TYPE_INT32))
        number = g_variant_get_int32(found);
    else if (g_variant_is_of_type(found, G_VARIANT_TYPE_UINT32))
        number = g_variant_get_uint32(found);
    else
        return std::nullopt;
    if (number < min || number > max)
        return std::nullopt;
    return number;
}

std::optional<Addon> Request::addon() const {
    Addon addon{kDefaultAddonName, 0};
    // An optional key counts as absent only when it is not there at all.
    auto present = [this](const char *key) { return last(key) != nullptr; };

    if (present("scene")) {
        // The largest size_t puts no length limit on the name.
        std::optional<std::string> name = string("scene", std::numeric_limits<std::size_t>::max());
        if (!name)
            return std::nullopt;
        addon.name = std::move(*name);
    }
    bool flags[2] = {false, false};
    const char *flagKeys[2] = {"sync", "scene_switch"};
    for (int i = 0; i < 2; ++i) {
        if (!present(flagKeys[i]))
            continue;
        GVariant *found = value(flagKeys[i], G_VARIANT_TYPE_BOOLEAN);
        if (found == nullptr)
            return std::nullopt;
        flags[i] = g_variant_get_boolean(found) != FALSE;
    }
    // scene_switch wins over sync: both true gives 2, sync alone 1, neither 0.
    addon.kind = flags[1] ? 2 : flags[0] ? 1 : 0;
    return addon;
}

}  // namespace zorva::plugin
