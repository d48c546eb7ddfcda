/*
 * Renders a read tally as plain text, as JSON, or as a standalone HTML page. Each renderer writes
 * the tally-wide notes first, then walks tally.sorted() one container at a time. The per-container
 * writers share helpers that order would-deny spans by key, pick the most counted paths or
 * remotes, and keep the latest hours of the series. Texts taken from the log go through
 * appendTextValue in the text and HTML forms, and through appendJsonString in JSON.
 */
#include "report/report_render.h"

#include "base/event_text.h"
#include "convert/event_json.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace vrex {

namespace {

// Indexed by DenyKey::control and by the first index of a container's counts. The status names
// follow the second index: 0 is enforcing, 1 is permissive.
constexpr const char *kControlNames[kControls] = {"exectl", "filectl", "netctl"};
constexpr const char *kStatusNames[kStatuses] = {"enforcing", "permissive"};

// "YYYY-MM-DDTHH:MM:SSZ".
std::string utc(std::int64_t second) {
    // formatUtcSecond fills nineteen characters without the zone letter. A second it cannot format
    // shows as a dash.
    char text[20];
    if (!formatUtcSecond(text, second))
        return "-";
    return std::string(text, 19) + "Z";
}

// Spans in a stable order: by control, path, operation and program.
std::vector<std::pair<const DenyKey *, const DenySpan *>> ordered(const DenySpans &spans) {
    // Only pointers are sorted, so the spans stay where they are; the pairs stay valid only while
    // spans is unchanged.
    std::vector<std::pair<const DenyKey *, const DenySpan *>> out;
    out.reserve(spans.size());
    for (const auto &[key, span] : spans)
        out.emplace_back(&key, &span);
    // The order is DenyKey's own operator<, which keeps the listing the same from run to run
    // whatever the map's order.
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
    // Higher count first, ties broken by key text. Counts 5 for "b", 5 for "a" and 9 for "c" list
    // as c, a, b.
    const auto before = [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : *a.first < *b.first;
    };
    // With more than n entries only the first n are put in order, which is cheaper than sorting
    // all of them.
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
    // The copy keeps the map's order; erasing from the front leaves the last n entries, the latest
    // when the map runs in ascending hours.
    std::vector<std::pair<std::int64_t, std::array<std::uint64_t, kControls>>> out(c.hours.begin(), c.hours.end());
    if (out.size() > n)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

// ---- text -------------------------------------------------------------

// Appends line (cut to the text rendering's width, not inside a UTF-8
// sequence) and a newline.
void emit(std::string *out, std::string line) {
    // A line past kTextColumns keeps kTextColumns - 3 bytes plus "...", so it ends exactly at the
    // width. The cut steps back while the byte at the cut is a continuation byte (10xxxxxx), so no
    // UTF-8 sequence is split.
    if (line.size() > kTextColumns) {
        std::size_t cut = kTextColumns - 3;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
            --cut;
        line.resize(cut);
        line += "...";
    }
    out->append(line).push_back('\n');
}

// Spaces go after the text, or before it when right is set so numbers line up on the right. Text
// already at or past width comes back unchanged.
std::string padded(std::string text, std::size_t width, bool right = false) {
    if (text.size() < width)
        text.insert(right ? text.begin() : text.end(), width - text.size(), ' ');
    return text;
}

// A log text escaped the way the event log escapes it, for the plain text form.
std::string value(std::string_view text) {
    std::string out;
    appendTextValue(&out, text);
    return out;
}

void textSpans(std::string *out, const DenySpans &unordered) {
    // The header's spacing matches the padded widths below: 8 for the control and 9,
    // right-aligned, for the count.
    emit(out, "    control     count  first                 last");
    for (const auto &[keyOf, spanOf] : ordered(unordered)) {
        const DenyKey &key = *keyOf;
        const DenySpan &s = *spanOf;
        emit(out, "    " + padded(kControlNames[key.control], 8) + padded(std::to_string(s.count), 9, true) + "  " +
                      utc(s.first) + "  " + utc(s.last));
        // The path is always printed, even when empty; operation and program only when they hold
        // something.
        std::string detail = "      path=" + value(key.path);
        if (!key.operation.empty())
            detail += " operation=" + value(key.operation);
        if (!key.program.empty())
            detail += " program=" + value(key.program);
        emit(out, std::move(detail));
    }
}

// One container's block: its identity, counts by control and status, then top paths, remotes, the
// hourly series and the two span lists. Each of the later sections is left out when both its
// entries and its past-limit count are zero.
void textContainer(std::string *out, const ContainerReport &c, const ReportTally &tally) {
    emit(out, "");
    emit(out, "container " + value(c.id));
    std::string described;
    if (!c.name.empty())
        described += "  name " + value(c.name);
    if (!c.image.empty())
        described += "  image " + value(c.image);
    if (!c.pod.empty())
        described += "  pod " + value(c.pod);
    if (!c.kubeNamespace.empty())
        described += "  namespace " + value(c.kubeNamespace);
    if (!described.empty())
        emit(out, described);
    if (c.seen)
        emit(out, "  first event " + utc(c.first) + "  last event " + utc(c.last));
    emit(out, "  control       enforcing   permissive");
    for (int k = 0; k < kControls; ++k)
        emit(out, "  " + padded(kControlNames[k], 10) + padded(std::to_string(c.counts[k][0]), 12, true) +
                      padded(std::to_string(c.counts[k][1]), 13, true));
    if (c.repeated)
        emit(out, "  (" + std::to_string(c.repeated) + " of them counted by repeats records)");
    for (int k = 0; k < kControls; ++k) {
        // The section is skipped only when nothing was counted for the control at all. A control
        // whose paths all fell past the key limit still shows its "other" line.
        if (c.paths[k].empty() && !c.otherPaths[k])
            continue;
        emit(out, std::string("  top paths, ") + kControlNames[k] + ":");
        for (const auto &[path, n] : top(c.paths[k], kReportTop))
            emit(out, "    " + padded(std::to_string(n), 10, true) + "  " + value(*path));
        if (c.otherPaths[k])
            emit(out, "    " + padded(std::to_string(c.otherPaths[k]), 10, true) + "  (other paths: key limit)");
    }
    if (!c.remotes.empty() || c.otherRemotes) {
        emit(out, "  top remote addresses and ports:");
        for (const auto &[remote, n] : top(c.remotes, kReportTop))
            emit(out, "    " + padded(std::to_string(n), 10, true) + "  " + value(*remote));
        if (c.otherRemotes)
            emit(out, "    " + padded(std::to_string(c.otherRemotes), 10, true) + "  (other: key limit)");
    }
    if (!c.hours.empty()) {
        emit(out, "  events per hour (UTC)       exectl    filectl     netctl");
        for (const auto &[hour, n] : c.hours)
            emit(out, "    " + utc(hour * 3600).substr(0, 13) + "       " + padded(std::to_string(n[0]), 11, true) +
                          padded(std::to_string(n[1]), 11, true) + padded(std::to_string(n[2]), 11, true));
        if (c.otherHours)
            emit(out, "    " + std::to_string(c.otherHours) + " events in hours past the key limit");
    }
    if (!c.wouldDeny.empty() || c.otherWouldDeny) {
        emit(out, "  enforcing would deny:");
        textSpans(out, c.wouldDeny);
        if (c.otherWouldDeny)
            emit(out, "    " + std::to_string(c.otherWouldDeny) + " more events past the key limit");
    }
    if (!c.notHappened.empty() || c.otherNotHappened) {
        emit(out, "  would not have happened (later events of a process whose exectl would be denied):");
        textSpans(out, c.notHappened);
        if (c.otherNotHappened)
            emit(out, "    " + std::to_string(c.otherNotHappened) + " more events past the key limit");
    }
    (void)tally;
}

// ---- JSON -------------------------------------------------------------

void jsonKey(std::string *out, const char *key) {
    // A comma goes before every key except the first of an object or array, judged by the last
    // byte written. out must therefore already hold the opening brace.
    if (out->back() != '{' && out->back() != '[')
        out->push_back(',');
    appendJsonString(out, key);
    out->push_back(':');
}
void jsonString(std::string *out, const char *key, std::string_view text) {
    jsonKey(out, key);
    appendJsonString(out, text);
}
void jsonCount(std::string *out, const char *key, std::uint64_t n) {
    jsonKey(out, key);
    out->append(std::to_string(n));
}

void jsonSpans(std::string *out, const char *key, const DenySpans &unordered) {
    jsonKey(out, key);
    // Spans are written in key order, as in the text form, so two runs over the same log give the
    // same JSON.
    out->push_back('[');
    for (const auto &[keyOf, spanOf] : ordered(unordered)) {
        const DenyKey &k = *keyOf;
        const DenySpan &s = *spanOf;
        if (out->back() != '[')
            out->push_back(',');
        out->push_back('{');
        jsonString(out, "control", kControlNames[k.control]);
        jsonString(out, "path", k.path);
        // All four key fields are written even when empty, so every span object has the same
        // members.
        jsonString(out, "operation", k.operation);
        jsonString(out, "program", k.program);
        jsonCount(out, "count", s.count);
        jsonString(out, "first", utc(s.first));
        jsonString(out, "last", utc(s.last));
        out->push_back('}');
    }
    out->push_back(']');
}

void jsonRanked(std::string *out, const char *key, const char *itemKey, const Ranked &ranked) {
    jsonKey(out, key);
    out->push_back('[');
    // Each item is an object holding the text under itemKey plus its count, in top's order.
    for (const auto &[text, n] : ranked) {
        if (out->back() != '[')
            out->push_back(',');
        out->push_back('{');
        jsonString(out, itemKey, *text);
        jsonCount(out, "count", n);
        out->push_back('}');
    }
    out->push_back(']');
}

void jsonContainer(std::string *out, const ContainerReport &c) {
    out->push_back('{');
    jsonString(out, "container_id", c.id);
    jsonString(out, "container_name", c.name);
    jsonString(out, "image", c.image);
    jsonString(out, "pod", c.pod);
    jsonString(out, "namespace", c.kubeNamespace);
    // A container with no timed event gets empty strings rather than a formatted zero time.
    jsonString(out, "first", c.seen ? utc(c.first) : "");
    jsonString(out, "last", c.seen ? utc(c.last) : "");
    jsonKey(out, "counts");
    out->push_back('{');
    for (int k = 0; k < kControls; ++k) {
        jsonKey(out, kControlNames[k]);
        out->push_back('{');
        for (int s = 0; s < kStatuses; ++s)
            jsonCount(out, kStatusNames[s], c.counts[k][s]);
        out->push_back('}');
    }
    out->push_back('}');
    jsonCount(out, "from_repeats", c.repeated);
    jsonKey(out, "top_paths");
    out->push_back('{');
    for (int k = 0; k < kControls; ++k)
        jsonRanked(out, kControlNames[k], "path", top(c.paths[k], kReportTop));
    out->push_back('}');
    jsonKey(out, "other_paths");
    out->push_back('{');
    for (int k = 0; k < kControls; ++k)
        jsonCount(out, kControlNames[k], c.otherPaths[k]);
    out->push_back('}');
    jsonRanked(out, "top_remotes", "remote", top(c.remotes, kReportTop));
    jsonCount(out, "other_remotes", c.otherRemotes);
    jsonKey(out, "hours");
    out->push_back('[');
    // Every hour kept by the tally is listed here, whereas the HTML chart keeps only the latest
    // kChartHours.
    for (const auto &[hour, n] : c.hours) {
        if (out->back() != '[')
            out->push_back(',');
        out->push_back('{');
        jsonString(out, "hour", utc(hour * 3600));
        for (int k = 0; k < kControls; ++k)
            jsonCount(out, kControlNames[k], n[k]);
        out->push_back('}');
    }
    out->push_back(']');
    // Events that fell in hours past the key limit are given as one count, since they have no hour
    // entry.
    jsonCount(out, "other_hours", c.otherHours);
    jsonSpans(out, "would_deny", c.wouldDeny);
    jsonCount(out, "other_would_deny", c.otherWouldDeny);
    jsonSpans(out, "would_not_have_happened", c.notHappened);
    jsonCount(out, "other_would_not_have_happened", c.otherNotHappened);
    out->push_back('}');
}

// ---- HTML -------------------------------------------------------------

constexpr const char *kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #bbb;padding:2px 6px;text-align:left}"
    "td.n{text-align:right}.path{font-family:monospace;word-break:break-all}"
    "svg{border:1px solid #ccc;background:#fafafa}.c0{fill:#c0392b}.c1{fill:#2471a3}.c2{fill:#229954}"
    ".key span{display:inline-block;width:.8em;height:.8em;margin:0 .3em 0 1em}"
    ".k0{background:#c0392b}.k1{background:#2471a3}.k2{background:#229954}.note{color:#555}";

void htmlCell(std::string *out, std::string_view text, const char *cls = nullptr) {
    // cls is one of the fixed class names and goes out unescaped; the cell text goes through
    // appendHtml.
    out->append(cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>"));
    appendHtml(out, text);
    out->append("</td>");
}

void htmlSpans(std::string *out, const DenySpans &unordered, std::uint64_t other) {
    out->append("<table><tr><th>control</th><th>path</th><th>operation</th><th>program</th><th>count</th>"
                "<th>first</th><th>last</th></tr>\n");
    for (const auto &[keyOf, spanOf] : ordered(unordered)) {
        const DenyKey &k = *keyOf;
        const DenySpan &s = *spanOf;
        out->append("<tr>");
        htmlCell(out, kControlNames[k.control]);
        htmlCell(out, k.path, "path");
        htmlCell(out, k.operation);
        htmlCell(out, k.program, "path");
        htmlCell(out, std::to_string(s.count), "n");
        htmlCell(out, utc(s.first));
        htmlCell(out, utc(s.last));
        out->append("</tr>\n");
    }
    out->append("</table>\n");
    // Past-limit events have no key, so they are reported as a sentence under the table instead of
    // a row.
    if (other)
        out->append("<p class=\"note\">" + std::to_string(other) + " more events past the key limit.</p>\n");
}

// Stacked bars of events per hour by control.
void htmlChart(std::string *out, const ContainerReport &c) {
    const auto hours = latestHours(c, kChartHours);
    if (hours.empty())
        return;
    // most starts at 1, so the scale below never divides by zero, even if every hour shown is
    // empty.
    std::uint64_t most = 1;
    for (const auto &[hour, n] : hours)
        most = std::max(most, n[0] + n[1] + n[2]);
    constexpr int kHeight = 120, kWidth = 720;
    // The bars share 720 pixels but stay between 2 and 24 pixels each. 30 hours give 24-pixel
    // bars; 500 hours give 720/500 = 1, raised to 2, so the chart is 1000 pixels wide.
    const int bar = std::clamp(kWidth / static_cast<int>(hours.size()), 2, 24);
    const int width = bar * static_cast<int>(hours.size());
    out->append("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
                std::to_string(kHeight + 2) + "\" role=\"img\">");
    int x = 0;
    for (const auto &[hour, n] : hours) {
        // Each bar's segments are stacked upward from the bottom of the 122-pixel box. Heights are
        // doubles, so a small count keeps its share instead of rounding to nothing.
        double y = kHeight + 1;
        for (int k = 0; k < kControls; ++k) {
            if (!n[k])
                continue;
            const double h = static_cast<double>(n[k]) * kHeight / static_cast<double>(most);
            y -= h;
            char rect[200];
            // The bar width is one pixel less than the step, leaving a gap between bars; a 2-pixel
            // step still gets a 1-pixel bar.
            std::snprintf(rect, sizeof rect, "<rect class=\"c%d\" x=\"%d\" y=\"%.2f\" width=\"%d\" height=\"%.2f\">", k,
                          x, y, std::max(1, bar - 1), h);
            out->append(rect);
            // The title gives each segment a hover label: hour, control and count.
            out->append("<title>" + utc(hour * 3600).substr(0, 13) + "h " + kControlNames[k] + " " +
                        std::to_string(n[k]) + "</title></rect>");
        }
        x += bar;
    }
    // The legend's colours use the same k0 to k2 classes as the bars' c0 to c2. The scale's top is
    // most, counted from event lines only.
    out->append("</svg>\n<p class=\"key\"><span class=\"k0\"></span>exectl<span class=\"k1\"></span>filectl"
                "<span class=\"k2\"></span>netctl &#8212; " +
                std::to_string(hours.size()) + (hours.size() == 1 ? " hour" : " hours") + " from " +
                utc(hours.front().first * 3600) + ", highest " + std::to_string(most) +
                " event lines (repeats records not included)</p>\n");
}

void htmlContainer(std::string *out, const ContainerReport &c) {
    out->append("<section><h2>Container <span class=\"path\">");
    appendHtml(out, c.id);
    out->append("</span></h2>\n<p>");
    // Writes a label and bold value only when the value is non-empty, so unknown fields leave no
    // empty label.
    const auto described = [&](const char *label, const std::string &text) {
        if (text.empty())
            return;
        out->append(label);
        out->append(" <b>");
        appendHtml(out, text);
        out->append("</b> ");
    };
    described("name", c.name);
    described("image", c.image);
    described("pod", c.pod);
    described("namespace", c.kubeNamespace);
    // Appended in the same paragraph as the description, after any labels it wrote.
    if (c.seen)
        out->append("first event " + utc(c.first) + ", last event " + utc(c.last));
    out->append("</p>\n<table><tr><th>control</th><th>enforcing</th><th>permissive</th></tr>\n");
    for (int k = 0; k < kControls; ++k) {
        out->append("<tr>");
        htmlCell(out, kControlNames[k]);
        htmlCell(out, std::to_string(c.counts[k][0]), "n");
        htmlCell(out, std::to_string(c.counts[k][1]), "n");
        out->append("</tr>\n");
    }
    out->append("</table>\n");
    if (c.repeated)
        out->append("<p class=\"note\">" + std::to_string(c.repeated) + " of them counted by repeats records.</p>\n");
    htmlChart(out, c);
    // This table is always written, even when every control has no paths, unlike the sections that
    // follow.
    out->append("<h3>Top paths</h3>\n<table><tr><th>control</th><th>path</th><th>count</th></tr>\n");
    for (int k = 0; k < kControls; ++k) {
        for (const auto &[path, n] : top(c.paths[k], kReportTop)) {
            out->append("<tr>");
            htmlCell(out, kControlNames[k]);
            htmlCell(out, *path, "path");
            htmlCell(out, std::to_string(n), "n");
            out->append("</tr>\n");
        }
        if (c.otherPaths[k]) {
            out->append("<tr>");
            htmlCell(out, kControlNames[k]);
            htmlCell(out, "(other paths: key limit)");
            htmlCell(out, std::to_string(c.otherPaths[k]), "n");
            out->append("</tr>\n");
        }
    }
    out->append("</table>\n");
    // Shown only when some remote was kept under the key limit.
    if (!c.remotes.empty()) {
        out->append("<h3>Top remote addresses</h3>\n<table><tr><th>address and port</th><th>count</th></tr>\n");
        for (const auto &[remote, n] : top(c.remotes, kReportTop)) {
            out->append("<tr>");
            htmlCell(out, *remote, "path");
            htmlCell(out, std::to_string(n), "n");
            out->append("</tr>\n");
        }
        out->append("</table>\n");
    }
    if (!c.wouldDeny.empty() || c.otherWouldDeny) {
        out->append("<h3>Enforcing would deny</h3>\n");
        htmlSpans(out, c.wouldDeny, c.otherWouldDeny);
    }
    if (!c.notHappened.empty() || c.otherNotHappened) {
        // The note repeats the text form's caveat that only the process's own pid is followed.
        out->append("<h3>Would not have happened</h3>\n<p class=\"note\">Later events of a process whose exectl "
                    "enforcing would deny (its descendants are not followed).</p>\n");
        htmlSpans(out, c.notHappened, c.otherNotHappened);
    }
    out->append("</section>\n");
}

// What the report could not count, as sentences.
std::vector<std::string> notes(const ReportTally &t) {
    // The pid note is always added; every other note appears only when its flag or count is set.
    std::vector<std::string> out;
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
    const ReportOptions &o = t.options();
    // A bound left at the numeric limit means the window is open on that side. The note names only
    // the bounds that were set.
    const bool since = o.since != std::numeric_limits<std::int64_t>::min(),
               until = o.until != std::numeric_limits<std::int64_t>::max();
    if ((since || until) && !t.windowHeldEvents())
        out.push_back("No event falls in the window from " + (since ? utc(o.since) : std::string("the start")) +
                      " to " + (until ? utc(o.until) : std::string("the end")) + ".");
    return out;
}

}  // namespace

// Each run between backslashes goes through appendReadable, and each backslash becomes \x5c, so
// a\b comes out as a\x5cb.
void appendTextValue(std::string *out, std::string_view text) {
    // As the event log escapes: a backslash too, so that the text "\x1b"
    // and the byte it stands for never look the same.
    for (std::size_t from = 0;;) {
        const std::size_t slash = text.find('\\', from);
        appendReadable(out, text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos)
            return;
        out->append("\\x5c");
        from = slash + 1;
    }
}

void appendHtml(std::string *out, std::string_view text) {
    // Through the text escaping first: control characters and bytes that
    // are not UTF-8 are never put on the page as they are.
    std::string readable;
    appendTextValue(&readable, text);
    for (char c : readable) {
        // These five escapes cover text placed inside elements as well as inside quoted
        // attributes.
        switch (c) {
        case '&': out->append("&amp;"); break;
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '"': out->append("&quot;"); break;
        case '\'': out->append("&#39;"); break;
        default: out->push_back(c);
        }
    }
}

std::string renderText(const ReportTally &tally) {
    std::string out;
    emit(&out, "Container event report (times in UTC)");
    for (const std::string &note : notes(tally)) {
        // Notes wrap at the width.
        std::string line = "note:";
        std::size_t at = 0;
        while (at < note.size()) {
            std::size_t end = note.find(' ', at);
            if (end == std::string::npos)
                end = note.size();
            if (line.size() + 1 + (end - at) > kTextColumns) {
                emit(&out, line);
                line = "     ";
            }
            line += " " + note.substr(at, end - at);
            at = end + 1;
        }
        emit(&out, line);
    }
    for (const ContainerReport *c : tally.sorted())
        textContainer(&out, *c, tally);
    return out;
}

std::string renderJson(const ReportTally &tally) {
    std::string out = "{";
    // The report object comes first and is closed by the "]}" after the notes; the containers
    // array follows it in the same outer object.
    jsonKey(&out, "report");
    out.push_back('{');
    jsonCount(&out, "max_keys", tally.options().maxKeys);
    jsonKey(&out, "key_limit_reached");
    out.append(tally.keyLimitReached() ? "true" : "false");
    jsonKey(&out, "line_format_read");
    out.append(tally.lineFormatSeen() ? "true" : "false");
    jsonKey(&out, "counts_capped");
    out.append(tally.countsCapped() ? "true" : "false");
    jsonCount(&out, "other_container_events", tally.otherContainerEvents());
    jsonCount(&out, "repeats_without_container", tally.unnamedRepeats());
    jsonCount(&out, "pids_not_followed", tally.pidsNotFollowed());
    jsonCount(&out, "unread_lines", tally.unread());
    jsonKey(&out, "notes");
    out.push_back('[');
    for (const std::string &note : notes(tally)) {
        if (out.back() != '[')
            out.push_back(',');
        appendJsonString(&out, note);
    }
    // Closes the notes array and the report object together.
    out.append("]}");
    jsonKey(&out, "containers");
    out.push_back('[');
    for (const ContainerReport *c : tally.sorted()) {
        if (out.back() != '[')
            out.push_back(',');
        jsonContainer(&out, *c);
    }
    // Closes the containers array and the outer object, ending with a newline.
    out.append("]}\n");
    return out;
}

std::string renderHtml(const ReportTally &tally) {
    // The page's content security policy allows only inline styles: nothing is loaded and no
    // script runs. The chart is inline SVG and needs neither.
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                      "style-src 'unsafe-inline'\">"
                      "<title>Container event report</title><style>";
    out.append(kStyle);
    out.append("</style></head><body>\n<h1>Container event report</h1>\n<p class=\"note\">Times in UTC.</p>\n");
    for (const std::string &note : notes(tally)) {
        out.append("<p class=\"note\">");
        appendHtml(&out, note);
        out.append("</p>\n");
    }
    // Containers come in tally.sorted()'s order, the same as in the text and JSON forms.
    for (const ContainerReport *c : tally.sorted())
        htmlContainer(&out, *c);
    out.append("</body></html>\n");
    return out;
}

}  // namespace vrex
