#include "verify/verify_files.h"

#include "verify/finding_report.h"
#include "verify/key_directory.h"
#include "verify/record_line.h"

#include "base/event_text.h"
#include "sysutil/io.h"
#include "sysutil/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

namespace vrex {

namespace {

constexpr std::size_t kReadSize = 1 << 20;
// A key file is a few lines; more is no key file.
constexpr std::size_t kMaxKeyFile = 4096;

// Reads until size bytes are in or the source ends; -1 on a failure.
long readFull(const ByteSource &source, char *buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const long n = source(buffer + got, size - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

FeedResult inflateInto(const ByteSink &verifier, const ByteSource &source, char *in, std::size_t have) {
    z_stream z{};
    // 16 + 15: gzip's wrapper, the largest window.
    if (inflateInit2(&z, 16 + 15) != Z_OK) {
        verifier.problem("the compressed data cannot be read (zlib could not start)");
        return FeedResult::Done;
    }
    std::unique_ptr<z_stream, void (*)(z_stream *)> guard(&z, [](z_stream *s) { inflateEnd(s); });
    std::unique_ptr<char[]> out(new char[kReadSize]);
    z.next_in = reinterpret_cast<Bytef *>(in);
    z.avail_in = static_cast<uInt>(have);
    bool inputEnded = false, memberEnded = false;
    for (;;) {
        if (z.avail_in == 0 && !inputEnded) {
            const long n = readFull(source, in, kReadSize);
            if (n < 0)
                return FeedResult::ReadFailed;
            inputEnded = n == 0;
            z.next_in = reinterpret_cast<Bytef *>(in);
            z.avail_in = static_cast<uInt>(n);
        }
        if (z.avail_in == 0 && inputEnded) {
            if (!memberEnded)
                verifier.problem("the compressed data ends cut short: the rest of the file is lost");
            return FeedResult::Done;
        }
        if (memberEnded) {
            // Another member follows.
            if (inflateReset(&z) != Z_OK)
                return FeedResult::Done;
            memberEnded = false;
        }
        z.next_out = reinterpret_cast<Bytef *>(out.get());
        z.avail_out = static_cast<uInt>(kReadSize);
        const uInt inBefore = z.avail_in;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = kReadSize - z.avail_out;
        verifier.feed(std::string_view(out.get(), made));
        if (rc == Z_STREAM_END) {
            memberEnded = true;
        } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || (made == 0 && z.avail_in == inBefore && inBefore != 0)) {
            // Z_BUF_ERROR with input left and no byte made: no progress is
            // possible, which damaged data alone brings about.
            verifier.problem("the compressed data is damaged: the rest of the file cannot be read");
            return FeedResult::Done;
        }
    }
}

ByteSource fdSource(int fd) {
    return [fd](char *buffer, std::size_t size) -> long {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, size);
            if (n >= 0 || errno != EINTR)
                return static_cast<long>(n);
        }
    };
}

// The stream and seq of a file's first record, read up to that record.
struct FirstRecord {
    bool found = false;
    std::string stream;
    std::uint64_t seq = 0;
};

FeedResult findFirstRecord(int fd, FirstRecord *first) {
    std::string line;
    bool overlong = false;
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
                                if (line.size() + piece.size() > kMaxVerifyLine)
                                    overlong = true;
                                else if (!overlong)
                                    line.append(piece);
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
    if (result == FeedResult::Done && !first->found && !line.empty())
        take();
    return result;
}

std::string readable(std::string_view text) {
    std::string out;
    appendReadable(&out, text);
    return out;
}

}  // namespace

FeedResult feedLogFile(LogVerifier &verifier, const ByteSource &source) {
    return feedBytes({[&verifier](std::string_view bytes) { verifier.feed(bytes); },
                      [&verifier](std::string_view text) { verifier.fileProblem(text); }},
                     source);
}

FeedResult feedBytes(const ByteSink &verifier, const ByteSource &source) {
    std::unique_ptr<char[]> buffer(new char[kReadSize]);
    const long first = readFull(source, buffer.get(), kReadSize);
    if (first < 0)
        return FeedResult::ReadFailed;
    if (first >= 2 && static_cast<unsigned char>(buffer[0]) == 0x1f && static_cast<unsigned char>(buffer[1]) == 0x8b)
        return inflateInto(verifier, source, buffer.get(), static_cast<std::size_t>(first));
    long n = first;
    while (n > 0) {
        verifier.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        n = source(buffer.get(), kReadSize);
    }
    return n < 0 ? FeedResult::ReadFailed : FeedResult::Done;
}

int verifyLogFiles(const std::vector<std::string> &paths, const std::string &keyPath, int outFd, int errFd,
                   VerifyLimits limits) {
    const auto cannot = [&](const std::string &text) {
        sys::writeAll(errFd, "vrex-log-converter: " + text + "\n");
        return 2;
    };
    std::optional<VerificationKey> key;
    if (!keyPath.empty()) {
        sys::UniqueFd fd(::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        std::string text;
        if (!fd || !sys::readUpTo(fd.get(), kMaxKeyFile, &text))
            return cannot("cannot read the key file " + keyPath + ": " + sys::errorText(errno));
        key = parseVerificationKey(text);
        wipeSecret(text.data(), text.size());
        if (!key)
            return cannot("the key file " + keyPath + " is not a verification key of vrex-log-converter");
    }
    // Every file opens before any is read: a name mistyped stops the run
    // before it reports half a log.
    std::vector<sys::UniqueFd> fds;
    for (const std::string &path : paths) {
        sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd)
            return cannot("cannot open " + path + ": " + sys::errorText(errno));
        fds.push_back(std::move(fd));
    }

    std::string pending;
    const auto flush = [&] {
        sys::writeAll(outFd, pending);
        pending.clear();
    };
    LogVerifier verifier(
        std::move(key),
        [&](std::string_view line) {
            pending.append(line);
            if (pending.size() >= 1 << 16)
                flush();
        },
        limits);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        verifier.beginFile(paths[i]);
        const FeedResult result = feedLogFile(verifier, fdSource(fds[i].get()));
        if (result == FeedResult::ReadFailed) {
            const int err = errno;
            flush();
            return cannot("cannot read " + paths[i] + ": " + sys::errorText(err));
        }
        verifier.endFile(i + 1 == paths.size());
        fds[i].reset();
    }
    const VerifyOutcome outcome = verifier.finish();
    flush();
    return outcome.status;
}

int verifyLogFilesWithKeys(const std::vector<std::string> &paths, const std::string &keyDir, int outFd, int errFd,
                           VerifyLimits limits) {
    const auto cannot = [&](const std::string &text) {
        sys::writeAll(errFd, "vrex-log-converter: " + text + "\n");
        return 2;
    };
    const KeyDirectory keys = readKeyDirectory(keyDir);
    for (const std::string &note : keys.notes)
        sys::writeAll(errFd, "vrex-log-converter: " + note + "\n");
    if (!keys.error.empty())
        return cannot(keys.error);
    std::vector<sys::UniqueFd> fds;
    for (const std::string &path : paths) {
        sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd)
            return cannot("cannot open " + path + ": " + sys::errorText(errno));
        fds.push_back(std::move(fd));
    }

    // Each file goes to the stream of its first record; files without a
    // record (empty, in the line format, damaged) make a group of their own.
    struct Group {
        std::string stream;
        std::vector<std::pair<std::uint64_t, std::size_t>> files;  // first seq, index in paths
        VerifyOutcome outcome;
        std::string details;
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t> groupOf;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        FirstRecord first;
        if (findFirstRecord(fds[i].get(), &first) == FeedResult::ReadFailed)
            return cannot("cannot read " + paths[i] + ": " + sys::errorText(errno));
        // Read twice: the first record for the order, then the whole file.
        if (::lseek(fds[i].get(), 0, SEEK_SET) != 0)
            return cannot("cannot read " + paths[i] +
                          " again from its start (--keys reads each file twice): " + sys::errorText(errno));
        const auto [it, added] = groupOf.try_emplace(first.stream, groups.size());
        if (added)
            groups.push_back({first.stream, {}, {}, {}});
        groups[it->second].files.emplace_back(first.seq, i);
    }

    VerifyOutcome total;
    bool allLineFormat = true;
    for (Group &g : groups) {
        std::stable_sort(g.files.begin(), g.files.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::optional<VerificationKey> key;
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
                return cannot("cannot read " + paths[i] + ": " + sys::errorText(errno));
            verifier.endFile(n + 1 == g.files.size());
            fds[i].reset();
        }
        g.outcome = verifier.finish(false);
        VerifyOutcome &o = g.outcome;
        if (found == keys.byStream.end() && !g.stream.empty())
            ++o.unchecked;
        const bool lineFormatOnly = o.status == 2;
        allLineFormat = allLineFormat && lineFormatOnly;
        o.status = verifyStatus(o, lineFormatOnly);
        total.lines += o.lines;
        total.records += o.records;
        total.seals += o.seals;
        total.problems += o.problems;
        total.unsealed += o.unsealed;
        total.unchecked += o.unchecked;
        total.twice += o.twice;
    }
    // Host by host: the order of the command line does not change the report.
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
    for (const Group &g : groups)
        text += g.details;
    total.status = verifyStatus(total, allLineFormat);
    text += "summary: " + plural(paths.size(), "file", "files") + ", " + plural(total.lines, "line", "lines") + " (" +
            plural(total.records, "record", "records") + ", " + plural(total.seals, "seal", "seals") + ") of " +
            plural(groups.size(), "stream", "streams") + ": " + outcomeCounts(total) +
            "; MACs checked with the keys in " + readable(keyDir) + " - " + statusText(total.status) + "\n";
    sys::writeAll(outFd, text);
    return total.status;
}

}  // namespace vrex
