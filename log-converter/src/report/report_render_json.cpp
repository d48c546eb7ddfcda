#include "report/report_render.h"
#include "report/readiness.h"
#include "report/report_render_common.h"

#include "base/event_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vrex {

namespace {

// Keys stay in the order they are set, so the document's keys are the same
// in every run.
using Json = nlohmann::ordered_json;

// A value from the log as the event log's JSON holds it: valid UTF-8 as it
// is, the backslash and each byte that is not part of valid UTF-8 as the
// text "\xHH", so that two different values never give the same string.
// The result is valid UTF-8, which the library never refuses to write.
std::string logText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        const std::size_t length =
            c < 0x80 ? (c == '\\' ? 0 : 1) : sys::decodeUtf8(bytes + i, bytes + text.size(), code);
        if (length == 0) {
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            ++i;
            continue;
        }
        out.append(text.data() + i, length);
        i += length;
    }
    return out;
}

Json spans(const DenySpans &unordered) {
    Json out = Json::array();
    for (const auto &[k, s] : ordered(unordered))
        out.push_back({{"control", kControlNames[k->control]},
                       {"path", logText(k->path)},
                       {"operation", logText(k->operation)},
                       {"program", logText(k->program)},
                       {"count", s->count},
                       {"first", utc(s->first)},
                       {"last", utc(s->last)}});
    return out;
}

Json ranked(const char *itemKey, const Ranked &list) {
    Json out = Json::array();
    for (const auto &[text, n] : list)
        out.push_back({{itemKey, logText(*text)}, {"count", n}});
    return out;
}

// Whether a container seen in soft mode is ready to enforce; null for one
// without permissive events.
Json readiness(const ContainerReport &c, const ReportOptions &options) {
    const Readiness r = readinessOf(c, options.asOf, options.readyAfter);
    if (!r.judged)
        return nullptr;
    const std::string path = r.newest ? logText(r.newest->path) : std::string();
    Json out = {{"ready", r.ready},
                {"verdict", verdictText(r, path)},
                {"soft_mode_since", utc(r.softSince)},
                {"last_new_item_at", utc(r.lastNew)},
                {"seconds_to_go", r.toGo},
                {"past_key_limit", r.pastKeyLimit}};
    if (r.newest)
        out["last_new_item"] = {{"control", kControlNames[r.newest->control]},
                                {"path", path},
                                {"operation", logText(r.newest->operation)},
                                {"program", logText(r.newest->program)}};
    return out;
}

Json container(const ContainerReport &c, const ReportOptions &options) {
    Json counts = Json::object(), topPaths = Json::object(), otherPaths = Json::object();
    for (int k = 0; k < kControls; ++k) {
        Json byStatus = Json::object();
        for (int s = 0; s < kStatuses; ++s)
            byStatus[kStatusNames[s]] = c.counts[k][s];
        counts[kControlNames[k]] = std::move(byStatus);
        topPaths[kControlNames[k]] = ranked("path", top(c.paths[k], kReportTop));
        otherPaths[kControlNames[k]] = c.otherPaths[k];
    }
    Json hours = Json::array();
    for (const auto &[hour, n] : c.hours) {
        Json h = {{"hour", utc(hour * 3600)}};
        for (int k = 0; k < kControls; ++k)
            h[kControlNames[k]] = n[k];
        hours.push_back(std::move(h));
    }
    return {{"host", logText(c.host)},
            {"container_id", logText(c.id)},
            {"container_name", logText(c.name)},
            {"image", logText(c.image)},
            {"pod", logText(c.pod)},
            {"namespace", logText(c.kubeNamespace)},
            {"first", c.seen ? utc(c.first) : ""},
            {"last", c.seen ? utc(c.last) : ""},
            {"counts", std::move(counts)},
            {"from_repeats", c.repeated},
            {"top_paths", std::move(topPaths)},
            {"other_paths", std::move(otherPaths)},
            {"top_remotes", ranked("remote", top(c.remotes, kReportTop))},
            {"other_remotes", c.otherRemotes},
            {"hours", std::move(hours)},
            {"other_hours", c.otherHours},
            {"would_deny", spans(c.wouldDeny)},
            {"other_would_deny", c.otherWouldDeny},
            {"would_not_have_happened", spans(c.notHappened)},
            {"other_would_not_have_happened", c.otherNotHappened},
            {"readiness", readiness(c, options)}};
}

}  // namespace

std::string renderJson(const ReportTally &tally) {
    Json notesList = Json::array();
    for (const std::string &note : notes(tally))
        notesList.push_back(logText(note));
    Json containers = Json::array();
    const auto sorted = tally.sorted();
    for (const ContainerReport *c : sorted)
        containers.push_back(container(*c, tally.options()));
    // The fleet summary: a row per host (the line format's host is "").
    Json hosts = Json::array();
    for (const FleetRow &row : fleetRows(tally, sorted))
        hosts.push_back({{"host", logText(row.host->name)},
                         {"containers", row.containers},
                         {"soft_mode_containers", row.softMode},
                         {"would_deny_items", row.wouldDeny},
                         {"events", row.events},
                         {"event_records", row.host->records},
                         {"first", row.seen ? utc(row.first) : ""},
                         {"last", row.seen ? utc(row.last) : ""},
                         {"sealed", sealedText(*row.host)},
                         {"sealed_records", row.host->sealed},
                         {"arrived_twice", row.host->arrivedTwice},
                         {"conflicting_records", row.host->conflicting}});
    const Json doc = {{"report",
                       {{"max_keys", tally.options().maxKeys},
                        {"ready_after_seconds", tally.options().readyAfter},
                        {"judged_at", utc(tally.options().asOf)},
                        {"key_limit_reached", tally.keyLimitReached()},
                        {"line_format_read", tally.lineFormatSeen()},
                        {"counts_capped", tally.countsCapped()},
                        {"other_container_events", tally.otherContainerEvents()},
                        {"repeats_without_container", tally.unnamedRepeats()},
                        {"pids_not_followed", tally.pidsNotFollowed()},
                        {"unread_lines", tally.unread()},
                        {"arrived_twice", tally.arrivedTwice()},
                        {"conflicting_records", tally.conflicting()},
                        {"notes", std::move(notesList)}}},
                      {"hosts", std::move(hosts)},
                      {"containers", std::move(containers)}};
    // Every character past ASCII as "\uXXXX": the C1 and bidirectional
    // controls a container may put in a name never reach a terminal as they
    // are. The strings are valid UTF-8 (logText); should one not be, it is
    // written with U+FFFD rather than failing the report.
    return doc.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

}  // namespace vrex
