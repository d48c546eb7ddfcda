/*
 * Verifies log files from many hosts against a directory of keys, one key per stream. Each file is
 * first read only up to its first record to learn its stream and first seq, then rewound, grouped
 * by stream and ordered by that seq. Each group is fed whole through its own LogVerifier with the
 * stream's key when the directory has one. Findings collect in each group's details and are
 * written only at the end, after one line per stream and before a summary over all groups, whose
 * status is the exit status.
 */
#include "verify/finding_report.h"
#include "verify/key_directory.h"
#include "verify/record_line.h"
#include "verify/verify_files.h"

#include "base/event_text.h"
#include "sysutil/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <tuple>

namespace vrex {

namespace {

// The stream and seq of a file's first record, read up to that record.
struct FirstRecord {
    bool found = false;
    std::string stream;
    std::uint64_t seq = 0;
};

FeedResult findFirstRecord(int fd, FirstRecord *first) {
    std::string line;
    bool overlong = false;
    // Keeps the first line that parses as a record; a line that grew past kMaxVerifyLine is never
    // parsed, and the buffer and flag are reset for the next line either way.
    const auto take = [&] {
        record_line::Parsed p;
        if (!overlong && record_line::parseRecord(line, &p) == nullptr)
            *first = {true, std::string(p.stream), p.seq};
        line.clear();
        overlong = false;
    };
    const ByteSink sink{[&](std::string_view bytes) {
                            while (!first->found && !bytes.empty()) {
                                const std::size_t end = bytes.find('\n');
                                const std::string_view piece = bytes.substr(0, end);
                                // An overlong line keeps no more text but is still read through to
                                // its newline, so the line after it starts clean.
                                if (line.size() + piece.size() > kMaxVerifyLine)
                                    overlong = true;
                                else if (!overlong)
                                    line.append(piece);
                                // No newline in this chunk: the line goes on in the next one.
                                if (end == std::string_view::npos)
                                    return;
                                take();
                                bytes.remove_prefix(end + 1);
                            }
                        },
                        // Damaged data: the verifier's run says so.
                        [](std::string_view) {}};
    const ByteSource read = fdSource(fd);
    // Once the record is found nothing more is read.
    const FeedResult result =
        feedBytes(sink, [&](char *buffer, std::size_t size) -> long { return first->found ? 0 : read(buffer, size); });
    // A last line without a newline is taken only at a clean end, so a file whose only record
    // lacks its newline still joins its stream's group.
    if (result == FeedResult::Done && !first->found && !line.empty())
        take();
    return result;
}

// The files of one stream, in the order of their first seq, and what
// checking them found.
struct Group {
    std::string stream;
    std::vector<std::pair<std::uint64_t, std::size_t>> files;  // first seq, index in paths
    VerifyOutcome outcome;
    std::string details;
};

// Each file goes to the stream of its first record; files without a record
// (empty, in the line format, damaged) make a group of their own. Each file
// is read twice: the first record for the order, then the whole file.
sys::Result<std::vector<Group>> groupByStream(const std::vector<std::string> &paths,
                                              const std::vector<sys::UniqueFd> &fds) {
    std::vector<Group> groups;
    std::map<std::string, std::size_t> groupOf;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        FirstRecord first;
        if (findFirstRecord(fds[i].get(), &first) == FeedResult::ReadFailed)
            return sys::Failure("cannot read " + paths[i] + ": " + sys::errorText(errno));
        // The rewind lets verifyGroup read the same descriptor from its start; input that cannot
        // seek, such as a pipe, fails here.
        if (::lseek(fds[i].get(), 0, SEEK_SET) != 0)
            return sys::Failure("cannot read " + paths[i] +
                                " again from its start (--keys reads each file twice): " + sys::errorText(errno));
        // Files with no record all keep an empty stream, so they share one group.
        const auto [it, added] = groupOf.try_emplace(first.stream, groups.size());
        if (added)
            groups.push_back({first.stream, {}, {}, {}});
        groups[it->second].files.emplace_back(first.seq, i);
    }
    // Stable, so files with the same first seq keep their command-line order.
    for (Group &g : groups)
        std::stable_sort(g.files.begin(), g.files.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    return groups;
}

// Checks one stream's files with its key, if keyDir holds one; a failed
// read is the failure.
sys::Status<> verifyGroup(Group &g, const KeyDirectory &keys, const std::string &keyDir,
                          const std::vector<std::string> &paths, std::vector<sys::UniqueFd> &fds, VerifyLimits limits) {
    std::optional<VerificationKey> key;
    // A stream missing from the directory is still fed through the verifier, only without a key;
    // the note about it goes into the group's details.
    const auto found = keys.byStream.find(g.stream);
    if (found != keys.byStream.end())
        key = found->second.key;
    else if (!g.stream.empty())
        g.details += paths[g.files.front().second] + ": stream " + g.stream + " has no key in " + readable(keyDir) +
                     ": its seals are not checked\n";
    LogVerifier verifier(
        std::move(key), [&g](std::string_view line) { g.details.append(line); }, limits);
    for (std::size_t n = 0; n < g.files.size(); ++n) {
        const std::size_t i = g.files[n].second;
        verifier.beginFile(paths[i]);
        if (feedLogFile(verifier, fdSource(fds[i].get())) == FeedResult::ReadFailed)
            return sys::Failure("cannot read " + paths[i] + ": " + sys::errorText(errno));
        // The flag is true only for the group's last file; each descriptor is closed as soon as
        // its file has been fed.
        verifier.endFile(n + 1 == g.files.size());
        fds[i].reset();
    }
    g.outcome = verifier.finish(false);
    VerifyOutcome &o = g.outcome;
    // An unkeyed stream counts once as unchecked, so its status cannot be 0; verifyStatus is rerun
    // with the line-format verdict taken from the status the verifier set.
    if (found == keys.byStream.end() && !g.stream.empty())
        ++o.unchecked;
    o.status = verifyStatus(o, o.status == 2);
    return {};
}

// One line per host and stream, host by host (the order of the command
// line does not change the report), then each one's findings.
std::string groupReport(std::vector<Group> &groups, const KeyDirectory &keys) {
    // False sorts before true, so the group without a stream comes after every host's streams.
    std::sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) {
        return std::make_tuple(a.stream.empty(), a.outcome.host, a.stream) <
               std::make_tuple(b.stream.empty(), b.outcome.host, b.stream);
    });
    std::string text;
    for (const Group &g : groups) {
        const VerifyOutcome &o = g.outcome;
        const auto key = keys.byStream.find(g.stream);
        text += g.stream.empty() ? std::string("no stream (no record in these files)")
                                 : "host " + (o.host.empty() ? std::string("(none named)") : readable(o.host)) +
                                       ", stream " + g.stream;
        text += ": " + plural(g.files.size(), "file", "files") + ", " + plural(o.records, "record", "records") + ", " +
                plural(o.seals, "seal", "seals") + ": " + outcomeCounts(o) + "; " +
                (key != keys.byStream.end() ? "MACs checked with the key " + readable(key->second.file)
                                            : std::string("MACs not checked (no key)")) +
                " - " + statusText(o.status) + "\n";
    }
    // All headline lines come first, then each group's details in the same sorted order.
    for (const Group &g : groups)
        text += g.details;
    return text;
}

}  // namespace

int verifyLogFilesWithKeys(const std::vector<std::string> &paths, const std::string &keyDir, int outFd, int errFd,
                           VerifyLimits limits) {
    const auto cannot = [errFd](const std::string &text) { return cannotVerify(errFd, text); };
    const KeyDirectory keys = readKeyDirectory(keyDir);
    // Notes such as skipped symbolic links are written even when the directory then fails.
    for (const std::string &note : keys.notes)
        sys::writeAll(errFd, "vrex-log-converter: " + note + "\n");
    if (!keys.error.empty())
        return cannot(keys.error);
    std::vector<sys::UniqueFd> fds;
    if (const sys::Status<> opened = openLogFiles(paths, &fds); !opened)
        return cannot(opened.error().message());
    sys::Result<std::vector<Group>> grouped = groupByStream(paths, fds);
    if (!grouped)
        return cannot(grouped.error().message());
    std::vector<Group> &groups = *grouped;

    VerifyOutcome total;
    bool allLineFormat = true;
    for (Group &g : groups) {
        if (const sys::Status<> checked = verifyGroup(g, keys, keyDir, paths, fds, limits); !checked)
            return cannot(checked.error().message());
        const VerifyOutcome &o = g.outcome;
        // One group with any status other than 2 keeps the total from status 2.
        allLineFormat = allLineFormat && o.status == 2;
        // Every count but status is summed; status is derived once, from the sums.
        total.lines += o.lines;
        total.records += o.records;
        total.seals += o.seals;
        total.problems += o.problems;
        total.unsealed += o.unsealed;
        total.unchecked += o.unchecked;
        total.twice += o.twice;
    }
    std::string text = groupReport(groups, keys);
    total.status = verifyStatus(total, allLineFormat);
    // The file count is every path given, while each group's line counts only its own files.
    text += "summary: " + plural(paths.size(), "file", "files") + ", " + plural(total.lines, "line", "lines") + " (" +
            plural(total.records, "record", "records") + ", " + plural(total.seals, "seal", "seals") + ") of " +
            plural(groups.size(), "stream", "streams") + ": " + outcomeCounts(total) +
            "; MACs checked with the keys in " + readable(keyDir) + " - " + statusText(total.status) + "\n";
    sys::writeAll(outFd, text);
    // The exit status is the total's: 1 if any group had a problem, else 2 when every group was in
    // the line format, 3 when anything was unsealed or unchecked, else 0.
    return total.status;
}

}  // namespace vrex
