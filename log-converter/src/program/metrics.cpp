/*
 * Renders a MetricsSnapshot as Prometheus text exposition format and writes it to a file. family
 * emits a metric's HELP and TYPE lines and sample emits one value line; single pairs them for
 * metrics with one value. renderMetrics calls these in a fixed order into one string, putting each
 * family's HELP and TYPE lines before its samples. MetricsFile::write hands that string to
 * sys::replaceFileIn on a descriptor for the file's directory.
 */
#include "program/metrics.h"

#include "identity/event_identity.h"
#include "sysutil/path.h"
#include "sysutil/trusted_dir.h"
#include "sysutil/unique_fd.h"

#include <cstdio>

namespace vrex {

namespace {

// Every metric name is prefixed with this in the HELP, TYPE and sample lines alike, so
// "rotations_total" is written as vrex_log_converter_rotations_total.
constexpr std::string_view kPrefix = "vrex_log_converter_";

void family(std::string &out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(kPrefix).append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(kPrefix).append(name).append(" ").append(type).append("\n");
}

// labels arrive already formatted as name="value" pairs; empty labels mean no braces, so name
// "info" with labels version="2" and value "1" gives vrex_log_converter_info{version="2"} 1.
void sample(std::string &out, std::string_view name, std::string_view labels, std::string_view value) {
    out.append(kPrefix).append(name);
    if (!labels.empty())
        out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
}

void sample(std::string &out, std::string_view name, std::string_view labels, std::uint64_t value) {
    sample(out, name, labels, std::to_string(value));
}

// A family of one sample without labels.
void single(std::string &out, std::string_view name, std::string_view type, std::string_view help,
            std::string_view value) {
    family(out, name, type, help);
    sample(out, name, "", value);
}

// The families of one count each, in the order they are written, between
// the skipped records and the times.
struct Plain {
    std::string_view name, type, help;
    // A pointer to a member, so one loop in renderMetrics can read each count from whatever
    // snapshot it is given.
    std::uint64_t MetricsSnapshot::*value;
};
constexpr Plain kPlain[] = {
    {"rotations_total", "counter", "Rotations of the audit log followed.", &MetricsSnapshot::rotations},
    {"truncations_total", "counter", "Truncations of the audit log noticed.", &MetricsSnapshot::truncations},
    {"output_truncations_total", "counter",
     "Times the event log was found shorter than the daemon left it (cut back by something else).",
     &MetricsSnapshot::outputTruncations},
    {"write_retries_total", "counter", "Writes to the event log that failed and were tried again.",
     &MetricsSnapshot::writeRetries},
    {"enrich_missed_total", "counter",
     "Events written without their container's names because the runtime's answer was late, failed or not "
     "asked for after a failure.",
     &MetricsSnapshot::namesMissed},
    {"replayed_events_total", "counter",
     "Events found already written while converting lines again after an unclean stop.", &MetricsSnapshot::replayed},
    {"input_lag_bytes", "gauge", "Bytes of the followed audit log not read yet.", &MetricsSnapshot::lagBytes},
};

// Milliseconds as seconds with three decimals, without rounding through a
// floating-point number.
std::string seconds(std::int64_t ms) {
    const bool negative = ms < 0;
    // The magnitude is taken by unsigned negation, which stays defined even for the most negative
    // int64_t; -1500 gives magnitude 1500 and "-1.500", and 5 gives "0.005".
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
    char fraction[8];
    // magnitude % 1000 is below 1000, so ".%03u" needs at most four characters plus the
    // terminator, which fits in the eight bytes.
    std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(magnitude % 1000));
    return (negative ? "-" : "") + std::to_string(magnitude / 1000) + fraction;
}

// A label value: backslash, double quote and newline escaped.
std::string labelValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A backslash is put in front of a backslash or a quote, so a"b becomes a\"b; a newline
        // becomes the two characters \n.
        if (c == '\\' || c == '"')
            out.push_back('\\');
        if (c == '\n') {
            out.append("\\n");
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string renderMetrics(const MetricsSnapshot &m) {
    std::string out;
    out.reserve(4096);
    single(out, "lines_read_total", "counter", "Lines of the audit log read.", std::to_string(m.linesRead));
    family(out, "events_written_total", "counter", "Events written to the event log, by event kind and status.");
    // The array is indexed from zero while eventName and statusName take values from one, giving
    // six samples, one for each pair of kind and status.
    for (int e = 0; e < 3; ++e)
        for (int s = 0; s < 2; ++s)
            sample(out, "events_written_total",
                   std::string("event=\"") + eventName(e + 1) + "\",status=\"" + statusName(s + 1) + "\"",
                   m.written[e][s]);
    single(out, "repeats_suppressed_total", "counter", "Container records held back by the duplicate cache.",
           std::to_string(m.repeats));
    family(out, "records_skipped_total", "counter",
           "Container records that wrote no event for another reason than being a repeat, by reason.");
    // Reasons start at 1, so skipped[0] never becomes a sample.
    for (int r = 1; r < kSkipReasons; ++r)
        sample(out, "records_skipped_total",
               std::string("reason=\"") + skipReasonName(static_cast<SkipReason>(r)) + "\"", m.skipped[r]);
    for (const Plain &plain : kPlain)
        single(out, plain.name, plain.type, plain.help, std::to_string(m.*plain.value));
    // With no event yet, lastEventMs is 0 and the value is written as "0.000".
    single(out, "last_event_timestamp_seconds", "gauge",
           "Audit time of the last event written, seconds since the epoch (0: none yet).", seconds(m.lastEventMs));
    single(out, "start_time_seconds", "gauge", "Start time of the daemon, seconds since the epoch.",
           seconds(m.startMs));
    single(out, "would_deny_items_dropped_total", "counter",
           "Would-deny items (of permissive events) not kept because the set of items was full; each still counted "
           "as new for a container kept.",
           std::to_string(m.wouldDenyDropped));
    family(out, "would_deny_last_new_timestamp_seconds", "gauge",
           "Audit time at which a would-deny item (control, path, operation, program) not seen before last appeared "
           "for the container in soft mode, seconds since the epoch.");
    // One sample per container in wouldDeny; when there are none, only the HELP and TYPE lines are
    // written.
    for (const WouldDenyItems::Container &c : m.wouldDeny)
        sample(out, "would_deny_last_new_timestamp_seconds",
               "container_id=\"" + labelValue(c.id) + "\",container_name=\"" + labelValue(c.name) + "\"",
               seconds(c.lastNewMs));
    family(out, "info", "gauge", "The daemon's version.");
    // The value is always 1; the version is carried in the label.
    sample(out, "info", "version=\"" + labelValue(m.version) + "\"", "1");
    return out;
}

bool MetricsFile::write(std::string_view text, std::string *error) {
    // If the directory cannot be opened, dir tests false and the && stops before replaceFileIn, so
    // write returns false.
    sys::UniqueFd dir = sys::openTrustedDirectory(sys::directoryOf(path_), error);
    // 0644 whatever the umask: the collector runs as another user.
    return dir && sys::replaceFileIn(dir.get(), path_, text, 0644, error);
}

}  // namespace vrex
