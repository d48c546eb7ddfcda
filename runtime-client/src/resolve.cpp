// What the tool makes of a name or an id prefix, against the runtime's list.
#include <algorithm>
#include <cctype>

#include "runtime_client/replies.h"
#include "sysutil/text.h"

namespace vrex::runtime {

namespace {

// Fewest hex digits read as an id prefix; shorter hex text is looked up only as a name, and each
// candidate shown in an error gives this many digits of its id.
constexpr std::size_t kMinPrefix = 12;
constexpr std::size_t kShownCandidates = 5;

bool allHex(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Labels a listed candidate as its first name, escaped and held to 64, then the first 12
// characters of its id, as in "web1 (aaaaaaaaaaaa)".
std::string describe(const ListedContainer &c) {
    std::string out = c.names.empty() ? std::string("(no name)") : sys::escapedAsciiPrefix(c.names.front(), 64);
    out += " (" + c.id.substr(0, kMinPrefix) + ")";
    return out;
}

// "<shown> is ambiguous: ..." naming at most kShownCandidates candidates.
std::string ambiguous(const std::string &shown, const std::vector<std::string> &candidates) {
    // With seven candidates the first five are joined by commas and " and 2 more" follows, while
    // the count in front stays the full seven.
    std::string error = shown + " is ambiguous: it matches " + std::to_string(candidates.size()) + " containers: ";
    for (std::size_t i = 0; i < candidates.size() && i < kShownCandidates; ++i) {
        if (i)
            error += ", ";
        error += candidates[i];
    }
    if (candidates.size() > kShownCandidates)
        error += " and " + std::to_string(candidates.size() - kShownCandidates) + " more";
    return error;
}

}  // namespace

// Sets ok with a full id, or leaves ok unset with a message in error; three cases are tried in
// order: a full 64-hex id, a hex prefix of 12 or more digits, then an exact name.
Resolution resolveContainer(const std::vector<ListedContainer> &containers, std::string_view text,
                            const std::vector<std::string> &storedIds) {
    Resolution r;
    const std::string shown = "\"" + sys::escapedPrefix(text, 80) + "\"";
    const bool hex = allHex(text);
    // A full id is lowercased and returned without looking at containers or storedIds, so it
    // resolves even when neither lists it.
    if (hex && text.size() == 64) {
        r.ok = true;
        r.id = lowered(text);
        return r;
    }
    // Text shaped like an id is an id prefix and nothing else: a container
    // chooses its own name, and one named as another's id begins must not
    // take that container's place.
    if (hex && text.size() >= kMinPrefix) {
        const std::string lowerText = lowered(text);
        std::vector<std::string> ids;
        std::vector<const ListedContainer *> listed;
        // Compares without case; an id already taken, such as one both listed and stored, is
        // counted once, and since listed ids are considered first it keeps its container, while
        // ids only in storedIds carry nullptr.
        const auto consider = [&](const std::string &id, const ListedContainer *c) {
            if (lowered(id).compare(0, lowerText.size(), lowerText) != 0 ||
                std::find(ids.begin(), ids.end(), id) != ids.end())
                return;
            ids.push_back(id);
            listed.push_back(c);
        };
        for (const auto &c : containers)
            consider(c.id, &c);
        for (const auto &id : storedIds)
            consider(id, nullptr);
        if (ids.size() == 1) {
            r.ok = true;
            r.id = ids.front();
            return r;
        }
        // A container whose exact name is this text gets a pointed error instead of being chosen
        // by name.
        if (ids.empty()) {
            const bool named = std::any_of(containers.begin(), containers.end(), [&](const ListedContainer &c) {
                return std::find(c.names.begin(), c.names.end(), text) != c.names.end();
            });
            r.error = named ? sys::escapedPrefix(text, 80) + " looks like an id prefix: give the container's id"
                            : "no container has an id starting with " + shown;
            return r;
        }
        std::vector<std::string> candidates;
        for (std::size_t i = 0; i < ids.size(); ++i)
            candidates.push_back(
                listed[i]
                    ? describe(*listed[i])
                    : "(not running) (" + sys::escapedPrefix(std::string_view(ids[i]).substr(0, kMinPrefix), 64) + ")");
        r.error = ambiguous(shown, candidates);
        return r;
    }

    // Name matching is exact and case-sensitive against every name of each container, and a
    // container is added at most once.
    std::vector<const ListedContainer *> matches;
    for (const auto &c : containers)
        if (std::find(c.names.begin(), c.names.end(), text) != c.names.end())
            matches.push_back(&c);
    if (matches.size() == 1) {
        r.ok = true;
        r.id = matches.front()->id;
        return r;
    }
    if (matches.empty()) {
        r.error = "no container is named " + shown;
        if (hex)
            r.error += " (an id prefix needs at least 12 hex digits)";
        return r;
    }
    std::vector<std::string> candidates;
    for (const ListedContainer *c : matches)
        candidates.push_back(describe(*c));
    r.error = ambiguous(shown, candidates);
    return r;
}

}  // namespace vrex::runtime
