/*
 * Renders a report tally as plain text, line by line, with every line passing through emit so none
 * is longer than kTextColumns bytes. renderText writes the wrapped notes and then each container's
 * block from textContainer, which calls textSpans for its span lists. With records from more than
 * one host, a fleet table comes first and the containers are grouped under their hosts. Values
 * taken from the log go through appendTextValue (via value) rather than being appended as they
 * are.
 */
#include "report/report_render.h"
#include "report/readiness.h"
#include "report/report_render_common.h"

#include "base/event_text.h"

#include <utility>

namespace vrex {

namespace {

// Appends line (cut to the text rendering's width, not inside a UTF-8
// sequence) and a newline.
void emit(std::string *out, std::string_view line) {
    // Lines are measured in bytes, not in characters.
    if (line.size() > kTextColumns) {
        // Three bytes are kept for the "..." so the cut line still fits in kTextColumns bytes.
        std::size_t cut = kTextColumns - 3;
        // A byte of the form 10xxxxxx continues a UTF-8 sequence, so the cut moves back to that
        // sequence's lead byte and the whole sequence is dropped rather than split.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
            --cut;
        out->append(line.substr(0, cut)).append("...\n");
        return;
    }
    out->append(line).push_back('\n');
}

// Appends text, padded with spaces to width (on the left when right).
void appendPadded(std::string *out, std::string_view text, std::size_t width, bool right = false) {
    // Width is counted in bytes, so text with multibyte characters lines up short, and text
    // already at or past the width gets no padding and is not shortened.
    const std::size_t pad = text.size() < width ? width - text.size() : 0;
    if (right)
        out->append(pad, ' ');
    out->append(text);
    if (!right)
        out->append(pad, ' ');
}

// A string-returning form of appendPadded, used where a line is built with operator+.
std::string padded(std::string_view text, std::size_t width, bool right = false) {
    std::string out;
    appendPadded(&out, text, width, right);
    return out;
}

// A log value as appendTextValue writes it, for use in concatenated lines.
std::string value(std::string_view text) {
    std::string out;
    appendTextValue(&out, text);
    return out;
}

// A list of spans under its heading, with the events past the key limit;
// nothing when both are empty.
void textSpans(std::string *out, const char *heading, const DenySpans &unordered, std::uint64_t other) {
    // With no spans and no events past the limit, neither the heading nor the column header is
    // written.
    if (unordered.empty() && !other)
        return;
    emit(out, heading);
    emit(out, "    control     count  first                 last");
    // One line reused: a container may list thousands of spans.
    std::string line;
    for (const auto &[keyOf, spanOf] : ordered(unordered)) {
        const DenyKey &key = *keyOf;
        const DenySpan &s = *spanOf;
        // Each span takes two lines: the counts and times, then its key's values, indented
        // further.
        line.assign("    ");
        appendPadded(&line, kControlNames[key.control], 8);
        appendPadded(&line, std::to_string(s.count), 9, true);
        line += "  ";
        appendUtc(&line, s.first);
        line += "  ";
        appendUtc(&line, s.last);
        emit(out, line);
        line.assign("      path=");
        appendTextValue(&line, key.path);
        // An empty operation or program is left out instead of being written as an empty value.
        if (!key.operation.empty()) {
            line += " operation=";
            appendTextValue(&line, key.operation);
        }
        if (!key.program.empty()) {
            line += " program=";
            appendTextValue(&line, key.program);
        }
        emit(out, line);
    }
    if (other)
        emit(out, "    " + std::to_string(other) + " more events past the key limit");
}

// Writes a blank line and then a container's block; sections with nothing to show are skipped.
void textContainer(std::string *out, const ContainerReport &c, const ReportOptions &options) {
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
    // The readiness lines appear only when readinessOf judged the container; the newest item's
    // path is passed only when there is one.
    if (const Readiness r = readinessOf(c, options.asOf, options.readyAfter); r.judged) {
        emit(out, "  soft mode since " + utc(r.softSince) + "  last new would-deny item " + utc(r.lastNew));
        emit(out, "  ready to enforce: " + verdictText(r, r.newest ? value(r.newest->path) : std::string()));
    }
    emit(out, "  control       enforcing   permissive");
    // Column 0 of counts is shown as enforcing and column 1 as permissive, matching the header
    // above.
    for (int k = 0; k < kControls; ++k)
        emit(out, "  " + padded(kControlNames[k], 10) + padded(std::to_string(c.counts[k][0]), 12, true) +
                      padded(std::to_string(c.counts[k][1]), 13, true));
    if (c.repeated)
        emit(out, "  (" + std::to_string(c.repeated) + " of them counted by repeats records)");
    for (int k = 0; k < kControls; ++k) {
        // A control is shown if it has tracked paths or only events counted past the key limit.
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
        // The three count columns are written from n[0] to n[2] with fixed headers, in that order.
        emit(out, "  events per hour (UTC)       exectl    filectl     netctl");
        for (const auto &[hour, n] : c.hours)
            emit(out, "    " + utc(hour * 3600).substr(0, 13) + "       " + padded(std::to_string(n[0]), 11, true) +
                          padded(std::to_string(n[1]), 11, true) + padded(std::to_string(n[2]), 11, true));
        if (c.otherHours)
            emit(out, "    " + std::to_string(c.otherHours) + " events in hours past the key limit");
    }
    textSpans(out, "  enforcing would deny:", c.wouldDeny, c.otherWouldDeny);
    textSpans(out, "  would not have happened (later events of a process whose exectl would be denied):", c.notHappened,
              c.otherNotHappened);
}

}  // namespace

// Notes first, then either the containers alone or the fleet table followed by containers grouped
// by host.
std::string renderText(const ReportTally &tally) {
    std::string out;
    emit(&out, "Container event report (times in UTC)");
    for (const std::string &note : notes(tally)) {
        // Notes wrap at the width.
        std::string line = "note:";
        std::size_t at = 0;
        // Words are split at single spaces. When a word would take the line past the width, the
        // line is written and a new one starts with five spaces, so it lines up under the text
        // after "note:". For example, "note:" plus " abc" comes to 9 bytes. A word too long for
        // any line is still added, and emit then cuts it.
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
    const auto containers = tally.sorted();
    const std::vector<FleetRow> fleet = fleetRows(tally, containers);
    // With one host, or none, the table is left out and containers are listed in their sorted
    // order.
    if (fleet.size() <= 1) {
        for (const ContainerReport *c : containers)
            textContainer(&out, *c, tally.options());
        return out;
    }
    // Records of several hosts: a row per host first, then each host's
    // containers.
    emit(&out, "");
    emit(&out, "fleet: " + std::to_string(fleet.size()) + " hosts");
    emit(&out, "  containers   soft mode  would-deny       events  sealed  host");
    for (const FleetRow &row : fleet) {
        // Columns are right-aligned counts, then the seal state padded to 6 bytes, then the host
        // name.
        emit(&out, "  " + padded(std::to_string(row.containers), 10, true) +
                       padded(std::to_string(row.softMode), 12, true) +
                       padded(std::to_string(row.wouldDeny), 12, true) + padded(std::to_string(row.events), 13, true) +
                       "  " + padded(sealedText(*row.host), 6) + "  " + value(hostName(row.host->name)));
        if (row.seen)
            emit(&out, "              first event " + utc(row.first) + "  last event " + utc(row.last));
    }
    // The containers are listed a second time here, under each host, taken from the row's of list.
    for (const FleetRow &row : fleet) {
        emit(&out, "");
        emit(&out, "host " + value(hostName(row.host->name)));
        for (const ContainerReport *c : row.of)
            textContainer(&out, *c, tally.options());
    }
    return out;
}

}  // namespace vrex
