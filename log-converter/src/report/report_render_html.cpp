/*
 * Builds the --report HTML page as one string. The page holds a style sheet, a fleet table when
 * more than one host has counted containers, the notes, a summary row per container, then a
 * section per container with its spans, counts, hourly chart and top lists. renderHtml fixes the
 * container order once and gives each container the same 1-based place in htmlSummary and
 * htmlContainer, so the summary's link #cN reaches the section with id cN. Every value from the
 * log goes through appendHtml, which applies appendTextValue's escaping before replacing markup
 * characters.
 */
#include "report/report_render.h"
#include "report/readiness.h"
#include "report/report_render_common.h"

#include <algorithm>
#include <cstdio>

namespace vrex {

namespace {

// Classes c0 to c2 and k0 to k2 give each control index one colour, shared by the chart bars and
// the key beneath the chart. The path class sets monospace and lets long values break anywhere.
constexpr const char *kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #bbb;padding:2px 6px;text-align:left}"
    "td.n{text-align:right}.path{font-family:monospace;word-break:break-all}"
    "svg{border:1px solid #ccc;background:#fafafa}.c0{fill:#c0392b}.c1{fill:#2471a3}.c2{fill:#229954}"
    ".key span{display:inline-block;width:.8em;height:.8em;margin:0 .3em 0 1em}"
    ".k0{background:#c0392b}.k1{background:#2471a3}.k2{background:#229954}.note{color:#555}"
    ".axis line{stroke:#555}.axis text{font-size:10px;fill:#333}";

// Writes one table cell with its text escaped. The class name is written as given, and callers
// pass fixed literals.
void htmlCell(std::string *out, std::string_view text, const char *cls = nullptr) {
    out->append(cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>"));
    appendHtml(out, text);
    out->append("</td>");
}

// A table of spans after its heading, with the events past the key limit;
// nothing when both are empty.
void htmlSpans(std::string *out, const char *heading, const DenySpans &unordered, std::uint64_t other) {
    if (unordered.empty() && !other)
        return;
    out->append(heading);
    out->append("<table><tr><th>control</th><th>path</th><th>operation</th><th>program</th><th>count</th>"
                "<th>first</th><th>last</th></tr>\n");
    // Rows follow ordered()'s key order, so the same tally always yields the same table.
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
    // Events past the key limit are told in a note below the table, not as a row.
    if (other)
        out->append("<p class=\"note\">" + std::to_string(other) + " more events past the key limit.</p>\n");
}

// Stacked bars of events per hour by control, with its axes labelled: the
// count up the left, the hours shown along the bottom.
void htmlChart(std::string *out, const ContainerReport &c) {
    const auto hours = latestHours(c, kChartHours);
    if (hours.empty())
        return;
    // Starts at 1 so the scaling below never divides by zero. It ends as the tallest stacked bar,
    // the sum of the three controls in one hour.
    std::uint64_t most = 1;
    for (const auto &[hour, n] : hours)
        most = std::max(most, n[0] + n[1] + n[2]);
    // The plot area is 120 high and 720 wide, with 56 pixels at the left for the count labels and
    // 30 below for the hour labels.
    constexpr int kHeight = 120, kWidth = 720, kLeft = 56, kBottom = 30;
    // Shares the 720 pixels among the hours, kept between 2 and 24: 240 hours give 3 each, while
    // 10 hours give 72, clamped to 24.
    const int bar = std::clamp(kWidth / static_cast<int>(hours.size()), 2, 24);
    // Room for both hour labels however few the bars are.
    const int width = std::max(bar * static_cast<int>(hours.size()), 240);
    const std::string mostText = std::to_string(most);
    // The plot plus the left margin and 8 pixels on the right. The height is 120 + 30 + 2 = 152.
    out->append("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kLeft + width + 8) +
                "\" height=\"" + std::to_string(kHeight + kBottom + 2) + "\" role=\"img\" aria-label=\"" +
                "events per hour by control\">");
    // The vertical axis and the baseline sit one pixel left of and below the bars' area.
    out->append("<g class=\"axis\"><line x1=\"" + std::to_string(kLeft - 1) + "\" y1=\"1\" x2=\"" +
                std::to_string(kLeft - 1) + "\" y2=\"" + std::to_string(kHeight + 1) + "\"/><line x1=\"" +
                std::to_string(kLeft - 1) + "\" y1=\"" + std::to_string(kHeight + 1) + "\" x2=\"" +
                std::to_string(kLeft + width) + "\" y2=\"" + std::to_string(kHeight + 1) + "\"/>");
    // Only the top value (the highest hour's total) and 0 are labelled on the count axis.
    out->append("<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"10\" text-anchor=\"end\">" + mostText +
                "</text><text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(kHeight + 1) +
                "\" text-anchor=\"end\">0</text>");
    out->append("<text x=\"12\" y=\"" + std::to_string(kHeight / 2) +
                "\" text-anchor=\"middle\" transform=\"rotate(-90 12 " + std::to_string(kHeight / 2) +
                ")\">events per hour</text>");
    // Hour keys times 3600 give a second. The first 13 characters of its UTC form are
    // "YYYY-MM-DDTHH", and "h" is added.
    const std::string firstHour = utc(hours.front().first * 3600).substr(0, 13) + "h";
    const std::string lastHour = utc(hours.back().first * 3600).substr(0, 13) + "h";
    // The bars run from the first hour shown to the last, left to right.
    out->append("<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kHeight + 14) + "\">" + firstHour +
                (hours.size() > 1 ? " to " + lastHour : std::string()) + "</text>");
    out->append("<text x=\"" + std::to_string(kLeft + width / 2) + "\" y=\"" + std::to_string(kHeight + 27) +
                "\" text-anchor=\"middle\">hour (UTC)</text></g>");
    // Bars go left to right one bar width apart. Each hour's controls stack upward from the
    // baseline at y = 121, in control order.
    int x = kLeft;
    for (const auto &[hour, n] : hours) {
        double y = kHeight + 1;
        for (int k = 0; k < kControls; ++k) {
            // A zero count draws no rect and no title.
            if (!n[k])
                continue;
            // The height is proportional to the highest hour: with most = 50, a count of 25 is 60
            // pixels high. y moves up by that height so the next control sits on top.
            const double h = static_cast<double>(n[k]) * kHeight / static_cast<double>(most);
            y -= h;
            char rect[200];
            std::snprintf(rect, sizeof rect, "<rect class=\"c%d\" x=\"%d\" y=\"%.2f\" width=\"%d\" height=\"%.2f\">", k,
                          x, y, std::max(1, bar - 1), h);
            out->append(rect);
            // The hover title gives the hour, the control and its count.
            out->append("<title>" + utc(hour * 3600).substr(0, 13) + "h " + kControlNames[k] + " " +
                        std::to_string(n[k]) + "</title></rect>");
        }
        x += bar;
    }
    // The key's swatches use the same colours as the bars. The caption gives how many hours are
    // shown, the first one, and the top of the scale.
    out->append("</svg>\n<p class=\"key\"><span class=\"k0\"></span>exectl<span class=\"k1\"></span>filectl"
                "<span class=\"k2\"></span>netctl &#8212; " +
                std::to_string(hours.size()) + (hours.size() == 1 ? " hour" : " hours") + " from " +
                utc(hours.front().first * 3600) + ", highest " + mostText +
                " event lines (repeats records not included)</p>\n");
}

// The decision first: one row per container, in the order of the sections
// below (each section's anchor is its place in that order), with what soft
// mode let through and what enforcing would deny.
// The readiness verdict of a container for the page; "-" for one without
// permissive events. The verdict's own words are plain ASCII without
// markup characters; the item's path is escaped.
std::string htmlVerdict(const Readiness &r) {
    if (!r.judged)
        return "-";
    // The newest item's path is escaped inside the span before verdictText places it. With no
    // newest item, the span stays empty.
    std::string path = "<span class=\"path\">";
    if (r.newest)
        appendHtml(&path, r.newest->path);
    return verdictText(r, path + "</span>");
}

// Records of several hosts: a row per host before everything else.
void htmlFleet(std::string *out, const std::vector<FleetRow> &fleet) {
    out->append(
        "<h2>Fleet</h2>\n<table class=\"fleet\"><tr><th>host</th><th>containers</th><th>in soft mode</th>"
        "<th>would-deny items</th><th>events</th><th>first event</th><th>last event</th><th>sealed</th></tr>\n");
    for (const FleetRow &row : fleet) {
        out->append("<tr>");
        htmlCell(out, hostName(row.host->name), "path");
        htmlCell(out, std::to_string(row.containers), "n");
        htmlCell(out, std::to_string(row.softMode), "n");
        htmlCell(out, std::to_string(row.wouldDeny), "n");
        htmlCell(out, std::to_string(row.events), "n");
        // A host whose containers have no seen event shows "-" for both times.
        htmlCell(out, row.seen ? utc(row.first) : "-");
        htmlCell(out, row.seen ? utc(row.last) : "-");
        htmlCell(out, sealedText(*row.host));
        out->append("</tr>\n");
    }
    out->append("</table>\n");
}

void htmlSummary(std::string *out, const std::vector<const ContainerReport *> &containers, const ReportOptions &options,
                 bool hosts) {
    out->append("<h2>Summary</h2>\n");
    // With no containers, the summary is just the heading and one sentence, with no table.
    if (containers.empty()) {
        out->append("<p>No container events.</p>\n");
        return;
    }
    // The host column appears only when renderHtml found more than one host.
    out->append(std::string("<table class=\"summary\"><tr>") + (hosts ? "<th>host</th>" : "") +
                "<th>container</th><th>soft mode seen</th>"
                "<th>enforcing would deny</th><th>ready to enforce</th><th>events</th><th>last event</th></tr>\n");
    std::size_t place = 0;
    for (const ContainerReport *c : containers) {
        out->append("<tr>");
        if (hosts)
            htmlCell(out, hostName(c->host), "path");
        // place counts from 1 in the order the sections are written, so link #cN lands on section
        // cN.
        out->append("<td><a href=\"#c" + std::to_string(++place) + "\" class=\"path\">");
        // Without a name, the first 12 characters of the id are shown; a shorter id is shown
        // whole.
        appendHtml(out, c->name.empty() ? std::string_view(c->id).substr(0, 12) : std::string_view(c->name));
        out->append("</a></td>");
        const std::uint64_t permissive = c->permissive();
        htmlCell(out, permissive ? "yes (" + std::to_string(permissive) + " events)" : "no");
        std::string items = std::to_string(c->wouldDeny.size()) + (c->wouldDeny.size() == 1 ? " item" : " items");
        if (c->otherWouldDeny)
            items += " and " + std::to_string(c->otherWouldDeny) + " events past the key limit";
        htmlCell(out, items, "n");
        // The verdict is already HTML, with its path escaped by htmlVerdict. It therefore goes
        // into a plain td; htmlCell would escape its markup again.
        out->append("<td>" + htmlVerdict(readinessOf(*c, options.asOf, options.readyAfter)) + "</td>");
        htmlCell(out, std::to_string(c->total()), "n");
        htmlCell(out, c->seen ? utc(c->last) : "-");
        out->append("</tr>\n");
    }
    out->append("</table>\n");
}

void htmlContainer(std::string *out, const ContainerReport &c, std::size_t place, const ReportOptions &options,
                   bool hosts) {
    // The id cN matches the summary's link for the same place.
    out->append("<section id=\"c" + std::to_string(place) + "\"><h2>Container <span class=\"path\">");
    appendHtml(out, c.id);
    if (hosts) {
        out->append("</span> on host <span class=\"path\">");
        appendHtml(out, hostName(c.host));
    }
    out->append("</span></h2>\n<p>");
    // Writes a label and its bold, escaped value, and skips any field the log left empty.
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
    if (c.seen)
        out->append("first event " + utc(c.first) + ", last event " + utc(c.last));
    // Readiness is worked out again here from the same asOf and readyAfter that the summary row
    // used.
    if (const Readiness r = readinessOf(c, options.asOf, options.readyAfter); r.judged)
        out->append("</p>\n<p>soft mode since " + utc(r.softSince) + ", last new would-deny item " + utc(r.lastNew) +
                    ": <b>" + htmlVerdict(r) + "</b>");
    out->append("</p>\n");
    // What the decision to enforce rests on comes before the counts.
    htmlSpans(out, "<h3>Enforcing would deny</h3>\n", c.wouldDeny, c.otherWouldDeny);
    htmlSpans(out,
              "<h3>Would not have happened</h3>\n<p class=\"note\">Later events of a process whose exectl "
              "enforcing would deny (its descendants are not followed).</p>\n",
              c.notHappened, c.otherNotHappened);
    // counts[k][0] is the enforcing count and counts[k][1] the permissive one, the same order as
    // kStatusNames.
    out->append("<h3>Counts</h3>\n<table><tr><th>control</th><th>enforcing</th><th>permissive</th></tr>\n");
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
    out->append("<h3>Top paths</h3>\n<table><tr><th>control</th><th>path</th><th>count</th></tr>\n");
    for (int k = 0; k < kControls; ++k) {
        // Each control gets its top kReportTop paths, then one extra row for paths past the key
        // limit when any were counted there.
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
    // The remote-address table is left out when no remote address was counted.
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
    out->append("</section>\n");
}

}  // namespace

void appendHtml(std::string *out, std::string_view text) {
    // Through the text escaping first: control characters and bytes that
    // are not UTF-8 are never put on the page as they are.
    std::string readable;
    appendTextValue(&readable, text);
    // Replacing all of &, <, >, " and ' makes the result fit both element text and a quoted
    // attribute value.
    for (char c : readable) {
        switch (c) {
        case '&':
            out->append("&amp;");
            break;
        case '<':
            out->append("&lt;");
            break;
        case '>':
            out->append("&gt;");
            break;
        case '"':
            out->append("&quot;");
            break;
        case '\'':
            out->append("&#39;");
            break;
        default:
            out->push_back(c);
        }
    }
}

std::string renderHtml(const ReportTally &tally) {
    // The Content-Security-Policy denies every source except inline styles. The page therefore
    // loads nothing from elsewhere and runs no script; its only style is the inline sheet, and its
    // charts are inline SVG.
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                      "style-src 'unsafe-inline'\">"
                      "<title>Container event report</title><style>";
    out.append(kStyle);
    out.append("</style></head><body>\n<h1>Container event report</h1>\n<p class=\"note\">Times in UTC.</p>\n");
    // fleetRows matches these containers to the tally's hosts and records each host's containers
    // in this same order.
    const auto containers = tally.sorted();
    const std::vector<FleetRow> fleet = fleetRows(tally, containers);
    // The fleet table appears only when more than one host has a counted container.
    if (fleet.size() > 1)
        htmlFleet(&out, fleet);
    // Each note becomes a paragraph, escaped the same way as log values.
    for (const std::string &note : notes(tally)) {
        out.append("<p class=\"note\">");
        appendHtml(&out, note);
        out.append("</p>\n");
    }
    // The containers by host when there are several, each host's most
    // events first; the summary's rows and the sections in that order.
    std::vector<const ContainerReport *> ordered;
    if (fleet.size() > 1) {
        // Concatenating each row's containers groups the sections by host, in fleet order.
        for (const FleetRow &row : fleet)
            ordered.insert(ordered.end(), row.of.begin(), row.of.end());
    } else {
        ordered = containers;
    }
    htmlSummary(&out, ordered, tally.options(), fleet.size() > 1);
    // place + 1 numbers the sections from 1, matching the links written by htmlSummary.
    for (std::size_t place = 0; place < ordered.size(); ++place)
        htmlContainer(&out, *ordered[place], place + 1, tally.options(), fleet.size() > 1);
    out.append("</body></html>\n");
    return out;
}

}  // namespace vrex
