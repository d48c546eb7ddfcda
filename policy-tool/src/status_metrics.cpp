// status --metrics: the framework's view of each container's protection, and
// the count of disagreements, for the node exporter's textfile collector.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "status_report.h"
#include "sysutil/atomic_file.h"
#include "sysutil/io.h"
#include "sysutil/text.h"

namespace policy_tool {

namespace {

// Label values are cut to this many bytes: a document's id or a runtime's
// name may be of any length.
constexpr std::size_t kMaxLabelBytes = 128;
constexpr const char *kUnicodeReplacement = "\xEF\xBF\xBD";

// A label value as the exposition format quotes it: backslash, double quote
// and newline escaped; other control characters and bytes that are not UTF-8
// replaced (the format is UTF-8, and the file is read by people too); cut
// between two characters.
std::string label_value(std::string_view text) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    std::size_t kept = 0;
    while (p < end && kept < kMaxLabelBytes) {
        uint32_t cp = 0;
        std::size_t n = vrex::sys::decodeUtf8(p, end, cp);
        if (n == 0) {
            out += kUnicodeReplacement;
            n = 1;
        } else if (cp == '\\' || cp == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (vrex::sys::mustEscape(cp)) {
            out += kUnicodeReplacement;
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
        }
        p += n;
        kept += n;
    }
    return out;
}

}  // namespace

std::string status_metrics(const StatusReport &report) {
    std::string mode =
        "# HELP vrex_container_protection_mode The container's protection in the scene document: 0 off, 2 on, 4 soft "
        "mode.\n# TYPE vrex_container_protection_mode gauge\n";
    std::string control = "# HELP vrex_container_control_enabled Whether the container's control is enabled in the "
                          "scene document.\n# TYPE vrex_container_control_enabled gauge\n";
    for (const StatusRow &row : report.rows) {
        if (!row.document)
            continue;
        const std::string labels =
            "container_id=\"" + label_value(row.id) + "\",container_name=\"" + label_value(row.name) + "\"";
        mode += "vrex_container_protection_mode{" + labels + "} " + std::to_string(row.document->status) + "\n";
        const std::pair<const char *, int32_t> controls[] = {
            {"exectl", row.document->exectl}, {"netctl", row.document->netctl}, {"filectl", row.document->filectl}};
        for (const auto &[name, value] : controls)
            control += "vrex_container_control_enabled{" + labels + ",control=\"" + name + "\"} " +
                       (value != 0 ? "1" : "0") + "\n";
    }
    return mode + control +
           "# HELP vrex_container_policy_disagreements Disagreements between the scene document, the store and the "
           "deployed policy text.\n# TYPE vrex_container_policy_disagreements gauge\n"
           "vrex_container_policy_disagreements " +
           std::to_string(report.disagreements.size()) + "\n";
}

bool write_metrics_file(const std::string &path, const std::string &text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        std::fprintf(stderr, "Refusing to write the metrics to %s: not a regular file of this user\n",
                     vrex::sys::escaped(path).c_str());
        return false;
    }
    vrex::sys::ReplaceOptions options;
    options.regularTargetOnly = true;
    options.mode = 0644;
    const vrex::sys::ReplaceResult done = vrex::sys::replaceFile(path, text, options);
    if (done.ok())
        return true;
    std::fprintf(stderr, "Failed to write the metrics to %s: %s\n", vrex::sys::escaped(path).c_str(),
                 done.failed == vrex::sys::ReplaceStep::SymbolicLink ? "a symbolic link"
                 : done.failed == vrex::sys::ReplaceStep::NotRegular ? "not a regular file"
                                                                     : vrex::sys::errorText(done.err).c_str());
    return false;
}

}  // namespace policy_tool
