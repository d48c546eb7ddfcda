/*
 * Helpers shared by the report renderings: UTC time text, stable orders of deny spans and count
 * tables, a container's latest hourly series, the notes on what the tally could not count,
 * per-host fleet rows, and the text escaping of log values. Each helper reads the tally or its
 * parts by const reference and builds new strings or vectors. The vectors from ordered, top and
 * fleetRows hold pointers into the tally rather than copies, so the tally must outlive them and
 * must not change while they are used.
 */
#include "report/report_render_common.h"

#include "report/report_render.h"

#include "base/event_text.h"
#include "render/event_json.h"

#include <algorithm>
#include <limits>
#include <map>

namespace vrex {

// "YYYY-MM-DDTHH:MM:SSZ".
void appendUtc(std::string *out, std::int64_t second) {
    // Twenty bytes for formatUtcSecond. Only the first 19 characters are appended, as
    // "YYYY-MM-DDTHH:MM:SS", and the 'Z' closes them.
    char text[20];
    if (!formatUtcSecond(text, second)) {
        // A second the form cannot write becomes a lone "-", which callers print where a time
        // would go.
        out->push_back('-');
        return;
    }
    out->append(text, 19).push_back('Z');
}

std::string utc(std::int64_t second) {
    std::string text;
    appendUtc(&text, second);
    return text;
}

// Spans in a stable order: by control, path, operation and program.
std::vector<std::pair<const DenyKey *, const DenySpan *>> ordered(const DenySpans &spans) {
    // Pointers into spans, so the result is valid only while spans stays unchanged.
    std::vector<std::pair<const DenyKey *, const DenySpan *>> out;
    out.reserve(spans.size());
    for (const auto &[key, span] : spans)
        out.emplace_back(&key, &span);
    // DenyKey's own operator< sets the order, so the same spans always come out in the same
    // sequence whatever the container's iteration order.
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });
    return out;
}

using Ranked = std::vector<std::pair<const std::string *, std::uint64_t>>;

// The top entries of a count map, most first (then by key).
Ranked top(const CountTable &map, std::size_t n) {
    Ranked all;
    all.reserve(map.size());
    for (const auto &[key, count] : map)
        all.emplace_back(&key, count);
    // A higher count comes first and a tie goes to the smaller key. Example: {b:5, a:5, c:9} ranks
    // c, a, b.
    const auto before = [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : *a.first < *b.first;
    };
    // With more than n entries, only the first n places are sorted and the rest are cut off. An n
    // of 0 gives an empty list.
    if (all.size() > n) {
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), before);
        all.resize(n);
    } else {
        std::sort(all.begin(), all.end(), before);
    }
    return all;
}

// The latest hours of a container's series.
std::vector<std::pair<std::int64_t, std::array<std::uint64_t, kControls>>> latestHours(const ContainerReport &c,
                                                                                       std::size_t n) {
    // Copies the whole series, then drops entries from the front so the last n remain. With 300
    // entries and n = 240, the first 60 go.
    std::vector<std::pair<std::int64_t, std::array<std::uint64_t, kControls>>> out(c.hours.begin(), c.hours.end());
    if (out.size() > n)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

// What the report could not count, as sentences.
std::vector<std::string> notes(const ReportTally &t) {
    std::vector<std::string> out;
    // The sentences are pushed in a fixed order. The pid-following sentence is always added, so
    // the list is never empty.
    if (t.lineFormatSeen())
        out.push_back("The line format has no repeats records: its counts are of the lines written, without the "
                      "repeats the converter held back; it has no operation, program or pid either.");
    out.push_back("Would-not-have-happened events follow a process by its pid only: its descendants are not "
                  "followed.");
    if (t.keyLimitReached())
        out.push_back("The key limit of " + std::to_string(t.options().maxKeys) +
                      " was reached: entries past it are counted as other.");
    if (t.otherContainerEvents())
        out.push_back(std::to_string(t.otherContainerEvents()) + " events of containers past the key limit.");
    if (t.unnamedRepeats())
        out.push_back(std::to_string(t.unnamedRepeats()) + " repeats counted without a container.");
    if (t.pidsNotFollowed())
        out.push_back(std::to_string(t.pidsNotFollowed()) + " processes not followed: the pid table was full.");
    if (t.unread())
        out.push_back(std::to_string(t.unread()) + " lines were not event log records.");
    if (t.countsCapped())
        out.push_back("A count passed " + std::to_string(kMaxCount) +
                      ", the largest the report holds: it is shown capped there.");
    // Singular or plural by the count: 1 gives "1 record arrived twice".
    if (const std::uint64_t twice = t.arrivedTwice())
        out.push_back(std::to_string(twice) + (twice == 1 ? " record" : " records") +
                      " arrived twice (the same record under the same host, stream and seq): counted once.");
    for (const SeqConflict &c : t.conflicts()) {
        std::string host;
        // The host comes from the log, so it is escaped as a text value, with "-" standing for an
        // empty host.
        appendTextValue(&host, hostName(c.host));
        out.push_back("Host " + host + ", stream " + c.stream + ", seq " + std::to_string(c.seq) +
                      ": a different record under a seq already read, not counted (the first is).");
    }
    // Only the listed conflicts get a sentence each. The rest are summed into one sentence: 7
    // conflicting with 3 listed adds "4 more records".
    if (const std::uint64_t conflicting = t.conflicting(); conflicting > t.conflicts().size())
        out.push_back(std::to_string(conflicting - t.conflicts().size()) +
                      " more records under a seq already read with a different record, not counted.");
    const ReportOptions &o = t.options();
    // The extreme int64 values stand for "no bound". The window sentence appears only when a bound
    // was set and no event fell inside it.
    const bool since = o.since != std::numeric_limits<std::int64_t>::min(),
               until = o.until != std::numeric_limits<std::int64_t>::max();
    if ((since || until) && !t.windowHeldEvents())
        out.push_back("No event falls in the window from " + (since ? utc(o.since) : std::string("the start")) +
                      " to " + (until ? utc(o.until) : std::string("the end")) + ".");
    return out;
}

std::vector<FleetRow> fleetRows(const ReportTally &t, const std::vector<const ContainerReport *> &containers) {
    std::vector<FleetRow> rows;
    // Host name to row index. The views refer to names held in t.hosts().
    std::map<std::string_view, std::size_t> at;
    for (const auto &[name, host] : t.hosts()) {
        at.emplace(name, rows.size());
        FleetRow row;
        row.host = &host;
        rows.push_back(std::move(row));
    }
    for (const ContainerReport *c : containers) {
        const auto found = at.find(c->host);
        // A container whose host is not among the tally's hosts adds to no row.
        if (found == at.end())
            continue;
        FleetRow &row = rows[found->second];
        ++row.containers;
        // Adds one per container that has any permissive event, not one per event.
        row.softMode += c->permissive() > 0 ? 1 : 0;
        row.wouldDeny += c->wouldDeny.size();
        bool capped = false;
        row.events = cappedSum(row.events, c->total(), &capped);
        // Only containers with a seen event widen the host's span. The first such container sets
        // both ends, and later ones take the min and max.
        if (c->seen) {
            row.first = row.seen ? std::min(row.first, c->first) : c->first;
            row.last = row.seen ? std::max(row.last, c->last) : c->last;
            row.seen = true;
        }
        row.of.push_back(c);
    }
    // Hosts with no container are removed only after all containers are placed, so the indexes in
    // at stay right during the loop.
    std::erase_if(rows, [](const FleetRow &row) { return row.containers == 0; });
    return rows;
}

std::string_view hostName(std::string_view host) { return host.empty() ? std::string_view("-") : host; }

const char *sealedText(const HostReport &h) {
    // No sealed records gives "none"; sealed at least equal to records gives "all"; anything
    // between, such as 40 of 100, gives "partly".
    if (h.sealed == 0)
        return "none";
    return h.sealed >= h.records ? "all" : "partly";
}

void appendTextValue(std::string *out, std::string_view text) {
    // As the event log escapes: a backslash too, so that the text "\x1b"
    // and the byte it stands for never look the same.
    for (std::size_t from = 0;;) {
        // Each pass writes the run before the next backslash through appendReadable, then writes
        // the backslash as \x5c. For example, a\b becomes a\x5cb.
        const std::size_t slash = text.find('\\', from);
        appendReadable(out, text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos)
            return;
        out->append("\\x5c");
        from = slash + 1;
    }
}

}  // namespace vrex
