// What the tool makes of a name or an id prefix, against the runtime's list.
#include <algorithm>
#include <cctype>

#include "runtime_client/replies.h"
#include "sysutil/text.h"

namespace vrex::runtime {

namespace {

constexpr std::size_t kMinPrefix = 12;
constexpr std::size_t kShownCandidates = 5;

bool allHex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string describe(const ListedContainer &c) {
    std::string out = c.names.empty() ? std::string("(no name)") : sys::escapedPrefix(c.names.front(), 64);
    out += " (" + c.id.substr(0, kMinPrefix) + ")";
    return out;
}

}  // namespace

Resolution resolveContainer(const std::vector<ListedContainer> &containers, std::string_view text) {
    Resolution r;
    const std::string shown = "\"" + sys::escapedPrefix(text, 80) + "\"";
    const bool hex = allHex(text);
    if (hex && text.size() == 64) {
        r.ok = true;
        r.id = lowered(text);
        return r;
    }
    const bool prefix = hex && text.size() >= kMinPrefix && text.size() < 64;
    const std::string lowerText = prefix ? lowered(text) : std::string();

    std::vector<const ListedContainer *> matches;
    for (const auto &c : containers) {
        bool named = std::find(c.names.begin(), c.names.end(), text) != c.names.end();
        bool byId = prefix && c.id.compare(0, lowerText.size(), lowerText) == 0;
        if (named || byId) matches.push_back(&c);
    }
    if (matches.size() == 1) {
        r.ok = true;
        r.id = matches.front()->id;
        return r;
    }
    if (matches.empty()) {
        r.error = "no container is named " + shown;
        if (prefix)
            r.error += " or has an id starting with it";
        else if (hex)
            r.error += " (an id prefix needs at least 12 hex digits)";
        return r;
    }
    r.error = shown + " is ambiguous: it matches " + std::to_string(matches.size()) + " containers: ";
    for (std::size_t i = 0; i < matches.size() && i < kShownCandidates; ++i) {
        if (i) r.error += ", ";
        r.error += describe(*matches[i]);
    }
    if (matches.size() > kShownCandidates) r.error += " and " + std::to_string(matches.size() - kShownCandidates) + " more";
    return r;
}

}  // namespace vrex::runtime
