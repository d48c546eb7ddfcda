/*
 * Seals the event log in epochs: each record line goes into a MAC keyed by the chain's current key
 * and seeded with the previous seal line, and a seal line closes the epoch. After a seal the key
 * is stepped forward and the old one wiped, and the state (stream, epoch, key, last sealed seq,
 * previous seal line, and the file place where the open epoch begins) is saved in seal-state.
 * begin either continues a saved chain, reading back the lines written since the epoch's start to
 * rebuild the MAC, or draws a new key and writes its verification key once. add arms a due time on
 * the first line of an epoch and signals an eventfd; sealLine builds the closing line and sealed,
 * given the line as written, steps the chain on. Read-back recognises a seal that a killed run
 * wrote before it saved its next key.
 */
#include "write/epoch_sealer.h"

#include "write/log_writer.h"

#include "sysutil/io.h"
#include "sysutil/trusted_dir.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vrex {

namespace {

constexpr const char *kStateName = "seal-state";
constexpr const char *kKeyName = "verification.key";

// A seal line is far shorter than this; a line that starts like one and is
// longer is taken as a line like any other.
constexpr std::size_t kLongestSealLine = 512;

// Where the last whole line of the file's bytes [from, to) ends: after its
// last newline, or from when it holds none.
std::uint64_t wholeLinesEnd(int fd, std::uint64_t from, std::uint64_t to) {
    // Scans backwards in blocks of 65536 bytes: for from 100 and to 200000 the first block read is
    // [134464, 200000), and the first newline found from its end decides.
    char buffer[64 * 1024];
    for (std::uint64_t end = to; end > from;) {
        const std::uint64_t start = end - std::min<std::uint64_t>(sizeof buffer, end - from);
        const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(end - start), static_cast<off_t>(start));
        // A short read gives back to, so the span is kept whole rather than cut at a guess.
        if (n != static_cast<ssize_t>(end - start))
            return to;  // unreadable: left as it is
        for (std::size_t i = static_cast<std::size_t>(n); i > 0; --i)
            if (buffer[i - 1] == '\n')
                return start + i;
        end = start;
    }
    return from;
}

// dueAt_ keeps this count, with 0 meaning no seal is due.
std::int64_t steadyNanos(EpochSealer::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<EpochSealer> EpochSealer::open(Logger &logger, const std::string &directory,
                                               std::chrono::seconds interval, std::string *error,
                                               const sys::SteadyTime &time) {
    sys::UniqueFd dirFd = sys::openTrustedDirectory(directory, error);
    if (!dirFd)
        return nullptr;
    // Nonblocking, so drainWake returns at once when nothing was signalled.
    sys::UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd) {
        *error = "eventfd: " + sys::errorText(errno);
        return nullptr;
    }
    return std::unique_ptr<EpochSealer>(
        new EpochSealer(logger, directory, std::move(dirFd), std::move(wakeFd), interval, time));
}

EpochSealer::EpochSealer(Logger &logger, std::string directory, sys::UniqueFd dirFd, sys::UniqueFd wakeFd,
                         std::chrono::seconds interval, const sys::SteadyTime &time)
    : logger_(logger), directory_(std::move(directory)), statePath_(directory_ + "/" + kStateName),
      keyPath_(directory_ + "/" + kKeyName), dirFd_(std::move(dirFd)), wakeFd_(std::move(wakeFd)), interval_(interval),
      time_(&time) {}

sys::Status<> EpochSealer::begin(LogWriter &writer, const std::string &outputLog, const std::string &stream) {
    std::string text;
    // O_NOFOLLOW refuses a symlink in place of the state, and O_NONBLOCK keeps a fifo there from
    // blocking the open.
    sys::UniqueFd fd(::openat(dirFd_.get(), kStateName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    bool continued = false;
    if (fd) {
        struct stat st {};
        // The state is used only from a regular file owned by the effective user with no group or
        // other permission bits, the mode saveState writes it with.
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            sys::readUpTo(fd.get(), 4096, &text)) {
            if (std::optional<SealState> saved = parseSealState(text)) {
                state_ = std::move(*saved);
                // The key copy left in saved is wiped; state_ keeps its own.
                wipeSecret(saved->key.data(), saved->key.size());
                continued = true;
            }
        }
        wipeSecret(text.data(), text.size());
        if (!continued)
            log(Logger::WARN, "Ignoring " + statePath_ +
                                  ": it is not a seal state this program writes, or others may read it; "
                                  "sealing starts a new chain of keys");
    } else if (errno != ENOENT) {
        log(Logger::WARN,
            "Cannot read " + statePath_ + ": " + sys::errorText(errno) + "; sealing starts a new chain of keys");
    }
    // A saved chain of another stream is dropped and its key wiped, so its seals cannot be
    // continued under this numbering.
    if (continued && state_.stream != stream) {
        log(Logger::INFO, "The seal state is of another stream (" + state_.stream +
                              ") than the event log's numbering: sealing starts a new chain of keys");
        wipeSecret(state_.key.data(), state_.key.size());
        continued = false;
    }
    // startEpoch comes before recover, which feeds the lines read back into the MAC it creates.
    if (continued) {
        startEpoch();
        recover(writer, outputLog);
    } else if (sys::Status<> started = startChain(stream); !started) {
        return started;
    } else {
        // Records written before sealing began are left outside every epoch.
        markStart(writer);
        startEpoch();
        if (!saveState())
            return sys::Failure("cannot save the seal state " + statePath_);
    }
    begun_ = true;
    return {};
}

sys::Status<> EpochSealer::startChain(const std::string &stream) {
    std::optional<SealKey> first = newSealKey();
    if (!first)
        return sys::Failure("no random key could be drawn for the seal");
    // verification holds its own copy of the key, wiped once it is written, whether or not the
    // write worked.
    VerificationKey verification{stream, *first};
    sys::Status<> written = writeVerificationKey(verification);
    wipeSecret(verification.key.data(), verification.key.size());
    if (!written) {
        wipeSecret(first->data(), first->size());
        return written;
    }
    // A new chain starts from a default state, with only the stream and the first key filled in.
    state_ = SealState{};
    state_.stream = stream;
    state_.key = *first;
    wipeSecret(first->data(), first->size());
    log(Logger::WARN, "Sealing the event log in a new chain of keys (stream " + stream +
                          "): its verification key is in " + keyPath_ +
                          ". Move that file off this host now and keep it where this host cannot reach it: with it "
                          "the event log's seals are checked (vrex-log-converter --verify --key), and whoever "
                          "holds it can forge them");
    return {};
}

sys::Status<> EpochSealer::writeVerificationKey(const VerificationKey &key) {
    // Written once and never replaced: a file there already holds the key of
    // another chain, which its verifier needs; this chain's key goes beside
    // it under its stream's name.
    std::string name = kKeyName;
    // O_EXCL never replaces an existing file, and 0400 leaves it readable by its owner alone.
    sys::UniqueFd fd(::openat(dirFd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    if (!fd && errno == EEXIST) {
        // The second name carries the stream, and O_EXCL still refuses a file already there.
        name = "verification-" + key.stream + ".key";
        fd.reset(::openat(dirFd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    }
    // keyPath_ names the file tried even on failure, so the error and the later warning name it.
    keyPath_ = directory_ + "/" + name;
    if (!fd)
        return sys::Failure("cannot create " + keyPath_ + ": " + sys::errorText(errno));
    std::string text = formatVerificationKey(key);
    // fchmod sets exactly 0400, whatever the umask made of the creation mode; fsync puts the key
    // on disk before the chain relies on it.
    const bool ok = ::fchmod(fd.get(), 0400) == 0 && sys::writeAll(fd.get(), text) == 0 && ::fsync(fd.get()) == 0;
    // errno is taken before wipeSecret and the later calls can change it.
    const int err = errno;
    wipeSecret(text.data(), text.size());
    if (!ok) {
        // A key file left half written would block this name for every later chain, so it is
        // closed and removed.
        fd.reset();
        ::unlinkat(dirFd_.get(), name.c_str(), 0);
        return sys::Failure("cannot write " + keyPath_ + ": " + sys::errorText(err));
    }
    ::fsync(dirFd_.get());
    return {};
}

void EpochSealer::startEpoch() {
    // Seeding the MAC with the previous seal line chains each epoch to the one before.
    mac_.emplace(state_.key, state_.previousSeal);
    records_ = 0;
    // 0 means no seal is due while the epoch has no records.
    dueAt_.store(0, std::memory_order_relaxed);
}

bool EpochSealer::saveState() {
    std::string text = formatSealState(state_);
    std::string error;
    // Written with mode 0600, so begin accepts it on the next run.
    const bool ok = sys::replaceFileIn(dirFd_.get(), statePath_, text, 0600, &error);
    wipeSecret(text.data(), text.size());
    if (!ok)
        log(Logger::ERROR, "Cannot save the seal state: " + error +
                               "; after a crash the next run finds the seal by its MAC and goes on from it");
    return ok;
}

void EpochSealer::add(std::string_view line) {
    mac_->addLine(line);
    // The clock is read once per epoch, at its first line.
    if (records_++ == 0) {
        dueAt_.store(steadyNanos(time_->now() + interval_), std::memory_order_relaxed);
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    }
}

std::string EpochSealer::sealLine(std::uint64_t seq) const {
    // A const method: it builds the line from the records counted so far and leaves the epoch open
    // until sealed is called.
    const std::string prefix = sealLinePrefix(seq, state_.stream, state_.epoch, records_);
    return vrex::sealLine(prefix, mac_->peek(prefix));
}

void EpochSealer::sealed(const std::string &line, LogWriter &writer) {
    // The seq comes from the line as written; a line that does not parse leaves sealedSeq as it
    // was.
    const std::optional<SealRecord> seal = parseSealLine(line);
    advance(line, seal ? seal->seq : state_.sealedSeq);
    // The next epoch starts where the writer's file ends after the seal, and the state is saved
    // last, so the saved key is already the next one.
    markStart(writer);
    saveState();
}

void EpochSealer::advance(const std::string &sealLine, std::uint64_t seq) {
    // The next key is derived from the current one, which is then wiped, so the current key cannot
    // be had from the saved state.
    const SealKey next = nextSealKey(state_.key);
    wipeSecret(state_.key.data(), state_.key.size());
    state_.key = next;
    ++state_.epoch;
    state_.sealedSeq = seq;
    state_.previousSeal = sealLine;
    startEpoch();
}

bool EpochSealer::markStart(LogWriter &writer) {
    FilePlace end;
    if (!writer.currentFile(&end.device, &end.inode, &end.offset))
        return false;
    // markStart reports whether the place changed, and false when the writer cannot say where it
    // is.
    const bool moved = state_.start != end;
    state_.start = end;
    return moved;
}

void EpochSealer::reopened(LogWriter &writer) {
    // Moved only while the epoch has no records: an open epoch must keep the place where its first
    // record begins.
    if (records_ == 0 && markStart(writer))
        saveState();
}

std::optional<EpochSealer::Clock::time_point> EpochSealer::due() const {
    const std::int64_t at = dueAt_.load(std::memory_order_relaxed);
    if (at == 0)
        return std::nullopt;
    // Turns the stored nanoseconds back into a time point of the steady clock.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at)));
}

void EpochSealer::drainWake() const {
    std::uint64_t count = 0;
    // Reading an eventfd returns its count and resets it to zero, so the next write signals again.
    [[maybe_unused]] ssize_t n = ::read(wakeFd_.get(), &count, sizeof count);
}

void EpochSealer::recover(LogWriter &writer, const std::string &outputLog) {
    std::vector<FileSpan> pieces = recoveryPieces(writer, outputLog);
    if (pieces.empty())
        return;
    // Cut lines are removed first, so read-back sees only whole lines.
    dropUnfinishedLines(pieces, writer, outputLog);
    Recovery scan;
    readBack(pieces, scan);
    if (scan.sealsFound != 0) {
        log(Logger::INFO, "Found the seal of epoch " + std::to_string(state_.epoch - 1) +
                              " written by the last run before it saved its next key; going on from it");
    }
    // Records left after the last seal found are made due at once, so the next sealing takes them.
    if (records_ != 0) {
        dueAt_.store(steadyNanos(time_->now()), std::memory_order_relaxed);
        log(Logger::INFO, std::to_string(scan.taken) + " records written after the last seal (seq " +
                              std::to_string(state_.sealedSeq) + ") by the last run are sealed now");
    } else {
        // With no records open, the epoch starts at the current end; the state is saved only when
        // a seal found moved it on.
        markStart(writer);
        if (scan.sealsFound != 0)
            saveState();
    }
}

std::vector<FileSpan> EpochSealer::recoveryPieces(LogWriter &writer, const std::string &outputLog) {
    FileSpan current;
    if (!writer.currentFile(&current.device, &current.inode, &current.end, &current.fd)) {
        log(Logger::WARN,
            "Cannot read " + outputLog + " back: the records written after the last seal are left unsealed");
        return {};
    }
    const FilePlace &start = state_.start;
    // Files are matched by device and inode, not by name, so a rotated or replaced file is told
    // apart.
    const bool startsHere = current.id() == start.id();
    // For example a start offset of 5000 in a file now 3000 bytes long: nothing is read back, and
    // the epoch begins at 3000.
    if (startsHere && start.offset > current.end) {
        // Cut back while stopped, below where the open epoch began: what it
        // still holds was sealed already, and what came after is gone.
        const std::string what = outputLog + " is " + std::to_string(current.end) +
                                 " bytes, shorter than the offset where the epoch after seq " +
                                 std::to_string(state_.sealedSeq) + " began (" + std::to_string(start.offset) +
                                 "): it was cut back while the daemon was stopped; nothing it holds is sealed "
                                 "again, and the next epoch begins at its end";
        log(writer.countCutBack(current.device, current.inode, current.end) ? Logger::WARN : Logger::INFO, what);
        markStart(writer);
        saveState();
        return {};
    }
    std::vector<FileSpan> pieces;
    if (startsHere) {
        current.offset = start.offset;
        pieces.push_back(std::move(current));
        return pieces;
    }
    // The epoch began in a file rotated since: the package's rotation names
    // it with ".1".
    for (const char *suffix : {".1", ".0"}) {
        std::optional<FileSpan> rotated = openFileSpan(outputLog + suffix, true);
        if (rotated && rotated->id() == start.id() && rotated->end >= start.offset) {
            rotated->offset = start.offset;
            pieces.push_back(std::move(*rotated));
            break;
        }
    }
    if (pieces.empty())
        log(Logger::WARN, "The file in which the epoch after seq " + std::to_string(state_.sealedSeq) +
                              " began is no longer at " + outputLog +
                              " or beside it: the records written there "
                              "after that seal are left unsealed");
    // The file the writer has open is read after the rotated one, so lines come in the order they
    // were written.
    pieces.push_back(std::move(current));
    return pieces;
}

void EpochSealer::dropUnfinishedLines(std::vector<FileSpan> &pieces, LogWriter &writer, const std::string &outputLog) {
    // A piece may end inside a line the kill cut short: it was not written
    // (its event is written again whole), and is left out. The last piece
    // is the file the writer has open.
    for (FileSpan &piece : pieces) {
        // whole below end means the piece ends inside a line.
        const std::uint64_t whole = wholeLinesEnd(piece.fd.get(), piece.offset, piece.end);
        if (whole == piece.end)
            continue;
        // Only the open file is cut back through the writer; an older piece is just read up to its
        // last whole line.
        if (&piece == &pieces.back() && writer.truncateTo(piece.device, piece.inode, whole))
            log(Logger::WARN, "Cut off the unfinished last line of " + outputLog + " (at offset " +
                                  std::to_string(whole) + "), which no replay took back");
        else
            log(Logger::WARN, "An event log ends in an unfinished line (at offset " + std::to_string(whole) +
                                  "), left outside the seal");
        // Lowered either way, so read-back stops at the last newline.
        piece.end = whole;
    }
}

void EpochSealer::readBack(std::vector<FileSpan> &pieces, Recovery &scan) {
    std::vector<char> buffer(1 << 20);
    for (FileSpan &piece : pieces) {
        // Each piece is read in blocks of 1 MiB from its start offset to its end.
        for (std::uint64_t at = piece.offset; at < piece.end;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), piece.end - at));
            const std::size_t n = piece.readAt(at, buffer.data(), want);
            if (n == 0)
                break;  // shrunk meanwhile, or unreadable: what was read is all
            at += n;
            scanBytes(std::string_view(buffer.data(), n), scan);
        }
        // A piece cut short by a read that failed: the line it ends in is
        // fed as it is (the seal then fails to check, and says so).
        if (scan.streaming || !scan.head.empty())
            takeRecord(scan);
    }
}

// head holds the start of a line only while it can still be a seal line, matching kSealLineStart
// and no longer than 512 bytes; after that its bytes go into the MAC and the rest streams, so a
// long line is never held whole.
void EpochSealer::scanBytes(std::string_view chunk, Recovery &scan) {
    while (!chunk.empty()) {
        const std::size_t newline = chunk.find('\n');
        const std::string_view part = chunk.substr(0, newline);
        if (!scan.streaming) {
            scan.head.append(part);
            // Compares only as much as is held: a head of 3 bytes is checked against the first 3
            // bytes of kSealLineStart.
            const std::size_t compared = std::min(scan.head.size(), kSealLineStart.size());
            if (std::string_view(scan.head).substr(0, compared) != kSealLineStart.substr(0, compared) ||
                scan.head.size() > kLongestSealLine) {
                mac_->addBytes(scan.head);
                scan.head.clear();
                scan.streaming = true;
            }
        } else {
            mac_->addBytes(part);
        }
        // No newline: the line goes on in the next chunk, with its state kept in scan.
        if (newline == std::string_view::npos)
            break;
        chunk.remove_prefix(newline + 1);
        endLine(scan);
    }
}

void EpochSealer::endLine(Recovery &scan) {
    // A seal of the open epoch that the killed run wrote without saving its
    // next key closes it here.
    std::optional<SealRecord> seal;
    // A line already streaming into the MAC is past the limit for a seal line.
    if (!scan.streaming)
        seal = parseSealLine(scan.head);
    // A seal closes the epoch only if stream, epoch and record count match what was read (epoch 4
    // after 120 records needs epoch 4, records 120) and its MAC checks over its prefix.
    if (seal && seal->stream == state_.stream && seal->epoch == state_.epoch && seal->records == records_ &&
        mac_->peek(std::string_view(scan.head).substr(0, seal->prefixLength)) == seal->mac) {
        // The seal line itself is not added to the MAC: it seeds the next epoch's MAC through
        // advance, and taken counts again from 0.
        advance(scan.head, seal->seq);
        scan.taken = 0;
        ++scan.sealsFound;
        scan.head.clear();
        return;
    }
    takeRecord(scan);
}

void EpochSealer::takeRecord(Recovery &scan) {
    // A streaming line's bytes were added while read, so only a held head is added here.
    if (!scan.streaming)
        mac_->addBytes(scan.head);
    // The newline is part of the MAC'd line, and every line taken counts as one record.
    mac_->addBytes("\n");
    ++records_;
    ++scan.taken;
    scan.head.clear();
    scan.streaming = false;
}

}  // namespace vrex
