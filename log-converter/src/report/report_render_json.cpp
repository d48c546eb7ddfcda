#include "report/report_render.h"
#include "report/report_render_common.h"

#include "convert/event_json.h"

namespace vrex {

namespace {

void jsonKey(std::string *out, const char *key) {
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
    out->push_back('[');
    for (const auto &[keyOf, spanOf] : ordered(unordered)) {
        const DenyKey &k = *keyOf;
        const DenySpan &s = *spanOf;
        if (out->back() != '[')
            out->push_back(',');
        out->push_back('{');
        jsonString(out, "control", kControlNames[k.control]);
        jsonString(out, "path", k.path);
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
    jsonCount(out, "other_hours", c.otherHours);
    jsonSpans(out, "would_deny", c.wouldDeny);
    jsonCount(out, "other_would_deny", c.otherWouldDeny);
    jsonSpans(out, "would_not_have_happened", c.notHappened);
    jsonCount(out, "other_would_not_have_happened", c.otherNotHappened);
    out->push_back('}');
}

}  // namespace

std::string renderJson(const ReportTally &tally) {
    std::string out = "{";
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
    out.append("]}");
    jsonKey(&out, "containers");
    out.push_back('[');
    for (const ContainerReport *c : tally.sorted()) {
        if (out.back() != '[')
            out.push_back(',');
        jsonContainer(&out, *c);
    }
    out.append("]}\n");
    return out;
}

}  // namespace vrex
