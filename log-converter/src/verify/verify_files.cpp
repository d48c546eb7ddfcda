/*
 * Reads each log file through a byte source, inflating it with zlib when its first two bytes are
 * gzip's magic, and hands the text in pieces to a sink or to the verifier. verifyLogFiles reads
 * and parses the key file, opens every path before reading any, then feeds the files in the order
 * given, with beginFile before and endFile after each. The verifier's output is gathered in a
 * buffer and written in batches of 64 KiB and at the end; a read failure flushes what was reported
 * and ends the run with status 2.
 */
#include "verify/verify_files.h"

#include "verify/finding_report.h"
#include "verify/record_line.h"

#include "base/event_text.h"
#include "sysutil/io.h"
#include "sysutil/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

namespace vrex {

namespace {

constexpr std::size_t kReadSize = 1 << 20;
// A key file is a few lines; more is no key file.
constexpr std::size_t kMaxKeyFile = 4096;

// Reads until size bytes are in or the source ends; -1 on a failure.
long readFull(const ByteSource &source, char *buffer, std::size_t size) {
    // A source may return fewer bytes than asked, so the loop reads on and stops short only at the
    // end of the source.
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

// in already holds the have bytes feedBytes read first; it is reused for every later read, while
// inflated text goes to a separate buffer of kReadSize.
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
        // More input is read only once zlib has taken all it was given.
        if (z.avail_in == 0 && !inputEnded) {
            const long n = readFull(source, in, kReadSize);
            if (n < 0)
                return FeedResult::ReadFailed;
            inputEnded = n == 0;
            z.next_in = reinterpret_cast<Bytef *>(in);
            z.avail_in = static_cast<uInt>(n);
        }
        // Out of input: a finished member is a clean end, an unfinished one means the file was
        // truncated.
        if (z.avail_in == 0 && inputEnded) {
            if (!memberEnded)
                verifier.problem("the compressed data ends cut short: the rest of the file is lost");
            return FeedResult::Done;
        }
        // Z_STREAM_END ends one gzip member; when more input remains, inflateReset starts the next
        // with the same buffers, so concatenated members read as one text.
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
        // What was made is fed before rc is looked at, so text inflated before the damage still
        // reaches the verifier.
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

}  // namespace

ByteSource fdSource(int fd) {
    // The loop repeats the read only when it was interrupted by a signal; any other result, a
    // failure included, is returned as is.
    return [fd](char *buffer, std::size_t size) -> long {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, size);
            if (n >= 0 || errno != EINTR)
                return static_cast<long>(n);
        }
    };
}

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
    // The gzip magic needs two bytes: a file of one byte, or an empty one, is read as plain.
    if (first >= 2 && static_cast<unsigned char>(buffer[0]) == 0x1f && static_cast<unsigned char>(buffer[1]) == 0x8b)
        return inflateInto(verifier, source, buffer.get(), static_cast<std::size_t>(first));
    long n = first;
    while (n > 0) {
        verifier.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        // Plain bytes are fed as each read returns them; only the first read is filled up, so the
        // magic check sees enough.
        n = source(buffer.get(), kReadSize);
    }
    return n < 0 ? FeedResult::ReadFailed : FeedResult::Done;
}

int cannotVerify(int errFd, const std::string &text) {
    sys::writeAll(errFd, "vrex-log-converter: " + text + "\n");
    return 2;
}

sys::Status<> openLogFiles(const std::vector<std::string> &paths, std::vector<sys::UniqueFd> *fds) {
    for (const std::string &path : paths) {
        // O_NOCTTY keeps a terminal device from becoming the controlling terminal; O_CLOEXEC keeps
        // the descriptor from a child process.
        sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd)
            return sys::Failure("cannot open " + path + ": " + sys::errorText(errno));
        fds->push_back(std::move(fd));
    }
    return {};
}

int verifyLogFiles(const std::vector<std::string> &paths, const std::string &keyPath, int outFd, int errFd,
                   VerifyLimits limits) {
    const auto cannot = [errFd](const std::string &text) { return cannotVerify(errFd, text); };
    std::optional<VerificationKey> key;
    if (!keyPath.empty()) {
        sys::UniqueFd fd(::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        std::string text;
        if (!fd || !sys::readUpTo(fd.get(), kMaxKeyFile, &text))
            return cannot("cannot read the key file " + keyPath + ": " + sys::errorText(errno));
        key = parseVerificationKey(text);
        // The raw text holds the key too, so it is wiped once parsed, whether or not parsing
        // succeeded.
        wipeSecret(text.data(), text.size());
        if (!key)
            return cannot("the key file " + keyPath + " is not a verification key of vrex-log-converter");
    }
    std::vector<sys::UniqueFd> fds;
    if (const sys::Status<> opened = openLogFiles(paths, &fds); !opened)
        return cannot(opened.error().message());

    std::string pending;
    // Writes everything gathered so far and empties the buffer; called when it passes 65536 bytes,
    // before a failure is reported, and at the end.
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
            // errno is taken before flush, whose write could change it.
            const int err = errno;
            flush();
            return cannot("cannot read " + paths[i] + ": " + sys::errorText(err));
        }
        // The last file is told apart, so checks that need the whole log run only after it.
        verifier.endFile(i + 1 == paths.size());
        // Each file is closed once read, not held open for the rest of the run.
        fds[i].reset();
    }
    const VerifyOutcome outcome = verifier.finish();
    flush();
    return outcome.status;
}

}  // namespace vrex
