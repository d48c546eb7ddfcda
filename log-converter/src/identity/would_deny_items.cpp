/*
 * Keeps, per container, a set of keyed digests of the distinct would-deny items it has shown, and
 * saves and loads them as a strict text. add() digests an item with the key held in digester_ and
 * counts a change whenever a digest, a last-new time or a name changes. format() writes the key
 * and the containers in ascending order, and parse() demands exactly that order back. save()
 * writes only when change_ has moved past savedChange_. load() checks who owns the file before
 * parse() replaces the whole content under the lock.
 */
#include "identity/would_deny_items.h"

#include "follow/saved_text.h"
#include "sysutil/io.h"
#include "sysutil/path.h"
#include "sysutil/trusted_dir.h"
#include "sysutil/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vrex {

namespace {

constexpr std::string_view kHeader = "vrex-log-converter would-deny items 1\n";

// Each field with its length before it: no field's bytes can pass for
// another's.
void appendField(std::string &out, std::string_view field) {
    // The length's eight bytes go in the host's byte order, so digests match only between hosts of
    // one byte order.
    const std::uint64_t length = field.size();
    out.append(reinterpret_cast<const char *>(&length), sizeof length);
    out.append(field);
}

// Times outside what the saved text takes are held at its ends.
std::int64_t clampMs(std::int64_t ms) { return ms < -INT64_MAX ? -INT64_MAX : ms; }

}  // namespace

// The directory is joined with one slash: "/var/lib/vrex/pos" gives
// "/var/lib/vrex/would-deny-items", and a directory of "/" gives "/would-deny-items", not
// "//would-deny-items".
std::string wouldDenyItemsPathFor(const std::string &positionFile) {
    const std::string directory = sys::directoryOf(positionFile);
    return (directory == "/" ? directory : directory + "/") + "would-deny-items";
}

KeyDigest WouldDenyItems::digestOf(const Item &item) const {
    std::string bytes;
    // The 40 covers the control byte and the three 8-byte lengths, with room to spare.
    bytes.reserve(40 + item.path.size() + item.operation.size() + item.program.size());
    // Only the control's low byte is digested.
    bytes.push_back(static_cast<char>(item.control));
    appendField(bytes, item.path);
    appendField(bytes, item.operation);
    appendField(bytes, item.program);
    return digester_.digest(bytes);
}

bool WouldDenyItems::add(std::string_view containerId, std::string_view name, const Item &item, std::int64_t ms) {
    // Only INT64_MIN is changed, to -INT64_MAX, so every time kept has a magnitude within the
    // INT64_MAX bound that parse() reads times with.
    ms = clampMs(ms);
    std::lock_guard lock(mutex_);
    auto it = byContainer_.find(std::string(containerId));
    if (it == byContainer_.end()) {
        // A new container is refused for an empty or overlong id, or when the map already holds
        // kWouldDenyContainers. Its item is counted as dropped, and false is returned as for a
        // repeat.
        if (containerId.empty() || containerId.size() > kWouldDenyIdBytes ||
            byContainer_.size() >= kWouldDenyContainers) {
            ++dropped_;
            return false;
        }
        it = byContainer_.emplace(std::string(containerId), Kept{}).first;
    }
    Kept &kept = it->second;
    // A name that is empty or longer than kWouldDenyNameBytes leaves the known one in place. A
    // changed name counts as a change to save even when the item turns out to be a repeat.
    if (!name.empty() && name.size() <= kWouldDenyNameBytes && name != kept.name) {
        kept.name.assign(name);
        ++change_;
    }
    const KeyDigest digest = digestOf(item);
    if (kept.digests.count(digest))
        return false;
    // Once kWouldDenyItems digests are kept, a digest not in the set is never stored. It is still
    // reported as new and moves lastNewMs, so the container keeps looking active.
    if (items_ < kWouldDenyItems) {
        kept.digests.insert(digest);
        ++items_;
    } else {
        ++dropped_;
    }
    kept.lastNewMs = ms;
    ++change_;
    return true;
}

std::vector<WouldDenyItems::Container> WouldDenyItems::containers() const {
    std::lock_guard lock(mutex_);
    std::vector<Container> out;
    out.reserve(byContainer_.size());
    for (const auto &[id, kept] : byContainer_)
        out.push_back(Container{id, kept.name, kept.lastNewMs});
    // Sorted because the map has no order.
    std::sort(out.begin(), out.end(), [](const Container &a, const Container &b) { return a.id < b.id; });
    return out;
}

std::uint64_t WouldDenyItems::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t WouldDenyItems::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::string WouldDenyItems::format() const {
    std::lock_guard lock(mutex_);
    std::vector<const std::string *> ids;
    ids.reserve(byContainer_.size());
    for (const auto &entry : byContainer_)
        ids.push_back(&entry.first);
    std::sort(ids.begin(), ids.end(), [](const std::string *a, const std::string *b) { return *a < *b; });
    std::string out(kHeader);
    // Each digest line is 32 hex characters and a newline, hence 33 bytes per item.
    out.reserve(out.size() + items_ * 33 + ids.size() * 128);
    out.append("key ").append(hexOf(digester_.key())).append("\n");
    std::vector<std::string> digests;
    for (const std::string *id : ids) {
        // The lock is still held, so the ids gathered above stay valid.
        const Kept &kept = byContainer_.at(*id);
        out.append("container ");
        appendHexBytes(&out, *id);
        out.append(" ").append(std::to_string(kept.lastNewMs)).append(" ");
        if (kept.name.empty())
            out.append("-");
        else
            appendHexBytes(&out, kept.name);
        out.append("\n");
        digests.clear();
        for (const KeyDigest &digest : kept.digests)
            digests.push_back(hexOf(digest));
        // Sorting the hex text gives the ascending order that parse() checks character by
        // character, so the same content always formats to the same text.
        std::sort(digests.begin(), digests.end());
        for (const std::string &digest : digests)
            out.append(digest).append("\n");
    }
    out.append("end\n");
    return out;
}

bool WouldDenyItems::parse(std::string_view text) {
    if (text.size() > kMaxWouldDenyText)
        return false;
    SavedTextReader in(text);
    KeyDigester::Key key{};
    if (!in.literal(kHeader) || !in.literal("key ") || !in.key('\n', &key))
        return false;
    // The content is built in locals and installed only at the end, so any false return leaves the
    // kept content as it was.
    std::unordered_map<std::string, Kept> byContainer;
    std::size_t items = 0;
    std::string previousId;
    while (in.literal("container ")) {
        std::string id;
        Kept kept;
        // Ascending ids: one place for each container, and one text for
        // each content.
        if (byContainer.size() == kWouldDenyContainers || !in.hexBytes(' ', kWouldDenyIdBytes, &id) ||
            (!byContainer.empty() && id <= previousId) ||
            !in.signedNumber(' ', static_cast<std::uint64_t>(INT64_MAX), &kept.lastNewMs))
            return false;
        if (!in.literal("-\n") && !in.hexBytes('\n', kWouldDenyNameBytes, &kept.name))
            return false;
        std::string previousDigest;
        while (!in.peek("container ") && !in.peek("end\n")) {
            const std::size_t at = in.offset();
            KeyDigest digest;
            // A digest past kWouldDenyItems in all fails the whole text, not just the item.
            if (items == kWouldDenyItems || !in.digest('\n', &digest))
                return false;
            // Ascending digests, so none twice.
            const std::string_view digestText = text.substr(at, 32);
            if (!previousDigest.empty() && digestText <= previousDigest)
                return false;
            previousDigest.assign(digestText);
            kept.digests.insert(digest);
            ++items;
        }
        previousId = id;
        byContainer.emplace(std::move(id), std::move(kept));
    }
    if (!in.literal("end\n") || !in.atEnd())
        return false;
    std::lock_guard lock(mutex_);
    digester_ = KeyDigester(key);
    byContainer_ = std::move(byContainer);
    items_ = items;
    // What was just loaded already matches the file, so save() does nothing until the next change.
    savedChange_ = change_;
    return true;
}

bool WouldDenyItems::save(const std::string &path, std::string *error) {
    std::uint64_t change;
    {
        // The lock is released before format(), which takes the same non-recursive mutex itself.
        std::lock_guard lock(mutex_);
        if (change_ == savedChange_)
            return true;
        change = change_;
    }
    // Changes made while it is written are saved the next time.
    if (!sys::replaceFileInDirectoryOf(path, format(), 0600, error))
        return false;
    std::lock_guard lock(mutex_);
    // The max keeps savedChange_ from moving back when a parse() or another save() set it higher
    // meanwhile.
    savedChange_ = std::max(savedChange_, change);
    return true;
}

bool WouldDenyItems::load(const std::string &path, std::string *error) {
    // Not blocking, and never through a link: a FIFO or a link put there
    // reads as a file that cannot be used.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // A missing file means nothing was saved yet: the content stays as it is and the load
        // counts as done.
        if (errno == ENOENT)
            return true;
        *error = "cannot open " + path + ": " + sys::errorText(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *error = "cannot read " + path + ": " + sys::errorText(errno);
        return false;
    }
    // Whoever else could write it could hide a container's new items.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        *error = path + " is not a regular file of this user's closed to others";
        return false;
    }
    std::string text;
    // Reads at most kMaxWouldDenyText bytes; parse() refuses a text over that limit.
    if (!sys::readUpTo(fd.get(), kMaxWouldDenyText, &text)) {
        *error = "cannot read " + path + ": " + sys::errorText(errno);
        return false;
    }
    if (!parse(text)) {
        *error = "malformed " + path + " (damaged, or not written by this program)";
        return false;
    }
    return true;
}

}  // namespace vrex
