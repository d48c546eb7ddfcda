// status --metrics: the framework's view of each container's protection, and
// the count of disagreements, for the node exporter's textfile collector.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands/status_report.h"
#include "sysutil/io.h"
#include "sysutil/path.h"
#include "sysutil/text.h"
#include "sysutil/trusted_dir.h"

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
    std::string module;
    if (report.module.judged)
        module = std::string("# HELP vrex_container_kernel_module_loaded Whether the framework's kernel module is "
                             "loaded: without it nothing is enforced.\n# TYPE vrex_container_kernel_module_loaded "
                             "gauge\nvrex_container_kernel_module_loaded ") +
                 (report.module.present ? "1" : "0") + "\n";
    return mode + control + module +
           "# HELP vrex_container_policy_disagreements Disagreements between the scene document, the store, the "
           "deployed policy text and the kernel.\n# TYPE vrex_container_policy_disagreements gauge\n"
           "vrex_container_policy_disagreements " +
           std::to_string(report.disagreements.size()) + "\n";
}

bool write_metrics_file(const std::string &path, const std::string &text) {
    const std::string escapedPath = vrex::sys::escaped(path);
    const auto refuse = [&](const std::string &why) {
        std::fprintf(stderr, "Refusing to write the metrics to %s: %s\n", escapedPath.c_str(),
                     vrex::sys::escaped(why).c_str());
        return false;
    };
    const std::string_view base = vrex::sys::baseNameOf(path);
    if (base.empty() || base == "." || base == "..")
        return refuse("not a file's name");
    // The directory is reached level by level without following a link, and
    // the file is created and renamed relative to it: a directory on the way
    // swapped for a link cannot lead the write anywhere else.
    std::string why;
    vrex::sys::UniqueFd dir = vrex::sys::openTrustedDirectory(vrex::sys::directoryOf(path), &why);
    if (!dir)
        return refuse(why);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        return refuse("cannot examine its directory: " + vrex::sys::errorText(errno));
    if (st.st_mode & S_IWGRP)
        return refuse("the directory " + vrex::sys::directoryOf(path) +
                      " is writable by its group: another user could put any file in its place");
    const std::string name(base);
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
        return refuse(S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file of this user");
    if (vrex::sys::replaceFileIn(dir.get(), path, text, 0644, &why))
        return true;
    std::fprintf(stderr, "Failed to write the metrics to %s: %s\n", escapedPath.c_str(),
                 vrex::sys::escaped(why).c_str());
    return false;
}

}  // namespace policy_tool
