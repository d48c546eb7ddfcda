#include "program/report_read.h"

#include "report/report_reader.h"
#include "verify/verify_files.h"

#include "sysutil/processors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

namespace vrex {

namespace {

// Inputs above this size show their progress on a terminal.
constexpr std::uint64_t kProgressFrom = 100ull << 20;

// Draws "NN% of M MiB, R MiB/s" on a terminal, as the percentage changes.
class Progress {
public:
    Progress(int fd, std::uint64_t total)
        : fd_(fd), total_(total), shown_(total >= kProgressFrom && ::isatty(fd)),
          start_(std::chrono::steady_clock::now()) {}
    void add(std::uint64_t bytes) {
        done_ += bytes;
        if (!shown_)
            return;
        const int percent = static_cast<int>(done_ * 100 / total_);
        if (percent == percent_)
            return;
        percent_ = percent;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done_) / (1 << 20) / seconds : 0;
        char line[128];
        std::snprintf(line, sizeof line, "\rvrex-log-converter: report: %3d%% of %llu MiB, %.0f MiB/s ", percent,
                      static_cast<unsigned long long>(total_ >> 20), rate);
        sys::writeAll(fd_, line);
    }
    ~Progress() {
        if (shown_)
            sys::writeAll(fd_, "\n");
    }

private:
    int fd_;
    std::uint64_t total_, done_ = 0;
    bool shown_;
    int percent_ = -1;
    std::chrono::steady_clock::time_point start_;
};

// Inputs of at least this size are read by two threads when a processor
// is free for the second.
constexpr std::uint64_t kThreadsFrom = 64ull << 20;

// What the reading of the files hands on: a file's start (with its
// modification time), its bytes piece by piece, its end.
constexpr std::size_t kPiece = 1 << 20;
struct Piece {
    enum class Kind { Begin, Bytes, End };
    Kind kind = Kind::Bytes;
    std::int64_t modified = 0;
    std::unique_ptr<char[]> room;  // kPiece bytes, of which size hold the piece
    std::size_t size = 0;
    std::string_view bytes() const { return {room.get(), size}; }
};

// Every piece to each of several readers, in order, a few pieces ahead at
// most: a piece is let go once every reader is done with it, and its room
// is reused for the next one.
class Fanout {
public:
    explicit Fanout(unsigned readers) : next_(readers, 0) {}

    // Room for the next piece, once fewer than kDepth wait.
    std::unique_ptr<char[]> room() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return pieces_.size() < kDepth; });
        if (spare_.empty())
            return std::make_unique_for_overwrite<char[]>(kPiece);
        std::unique_ptr<char[]> room = std::move(spare_.back());
        spare_.pop_back();
        return room;
    }
    // The piece: size bytes in room (for Bytes).
    void publish(Piece::Kind kind, std::int64_t modified, std::unique_ptr<char[]> room, std::size_t size) {
        std::lock_guard lock(mutex_);
        pieces_.push_back({kind, modified, std::move(room), size});
        changed_.notify_all();
    }
    // A piece given as bytes elsewhere, copied in.
    void push(Piece::Kind kind, std::int64_t modified, std::string_view bytes) {
        do {
            const std::size_t n = std::min(bytes.size(), kPiece);
            std::unique_ptr<char[]> into = room();
            if (n > 0)
                std::memcpy(into.get(), bytes.data(), n);
            publish(kind, modified, std::move(into), n);
            bytes.remove_prefix(n);
        } while (!bytes.empty());
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // The readers need no more: the reading may stop.
    void abandon() { abandoned_ = true; }
    bool abandoned() const { return abandoned_; }
    // Reader r's next piece, valid until done(r); nullptr once all are read.
    const Piece *take(unsigned r) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || next_[r] < first_ + pieces_.size(); });
        return next_[r] < first_ + pieces_.size() ? &pieces_[next_[r] - first_] : nullptr;
    }
    void done(unsigned r) {
        std::lock_guard lock(mutex_);
        ++next_[r];
        while (!pieces_.empty() && *std::min_element(next_.begin(), next_.end()) > first_) {
            if (pieces_.front().room)
                spare_.push_back(std::move(pieces_.front().room));
            pieces_.pop_front();
            ++first_;
        }
        changed_.notify_all();
    }

private:
    static constexpr std::size_t kDepth = 8;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> pieces_;  // references stay valid as pieces are added
    std::size_t first_ = 0;     // the number of pieces_.front()
    std::vector<std::size_t> next_;
    std::vector<std::unique_ptr<char[]>> spare_;
    bool closed_ = false;
    std::atomic<bool> abandoned_{false};
};

// Reads up to size bytes, again after a signal; the progress counts them.
long readSome(int fd, char *buffer, std::size_t size, Progress &progress) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n > 0)
            progress.add(static_cast<std::uint64_t>(n));
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

using PieceTaker = std::function<void(Piece::Kind, std::int64_t, std::string_view)>;

// One file from its start: with a fanout, plain bytes are read straight
// into its pieces; otherwise (and for a compressed file) through feedBytes
// into take. False when it could not be read, errno set.
bool readInput(int fd, const std::string &path, Progress &progress, int errFd, Fanout *fanout, const PieceTaker &take) {
    std::unique_ptr<char[]> first;
    long firstSize = -1;
    if (fanout) {
        first = fanout->room();
        firstSize = readSome(fd, first.get(), kPiece, progress);
        if (firstSize < 0)
            return false;
        const bool compressed = firstSize >= 2 && static_cast<unsigned char>(first[0]) == 0x1f &&
                                static_cast<unsigned char>(first[1]) == 0x8b;
        if (!compressed) {
            std::unique_ptr<char[]> room = std::move(first);
            for (long n = firstSize; n > 0 && !fanout->abandoned();) {
                fanout->publish(Piece::Kind::Bytes, 0, std::move(room), static_cast<std::size_t>(n));
                room = fanout->room();
                if ((n = readSome(fd, room.get(), kPiece, progress)) < 0)
                    return false;
            }
            return true;
        }
    }
    // The bytes read already are handed back first.
    std::size_t replayed = 0;
    const FeedResult result =
        feedBytes({[&take](std::string_view bytes) { take(Piece::Kind::Bytes, 0, bytes); },
                   [&](std::string_view problem) {
                       sys::writeAll(errFd, "vrex-log-converter: " + path + ": " + std::string(problem) + "\n");
                   }},
                  [&](char *buffer, std::size_t size) -> long {
                      if (firstSize > 0 && replayed < static_cast<std::size_t>(firstSize)) {
                          const std::size_t n = std::min(size, static_cast<std::size_t>(firstSize) - replayed);
                          std::memcpy(buffer, first.get() + replayed, n);
                          replayed += n;
                          return static_cast<long>(n);
                      }
                      return readSome(fd, buffer, size, progress);
                  });
    return result == FeedResult::Done;
}

// Every file from its start, piece by piece, into take (or the fanout).
sys::Status<> readInputs(ReportInputs &inputs, Progress &progress, int errFd, Fanout *fanout, const PieceTaker &take) {
    for (std::size_t i = 0; i < inputs.paths.size(); ++i) {
        const std::string &path = inputs.paths[i];
        const int fd = inputs.files[i].fd.get();
        if ((::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE))
            return sys::Failure::fromErrno("cannot read " + path, errno);
        take(Piece::Kind::Begin, inputs.files[i].modified, {});
        if (!readInput(fd, path, progress, errFd, fanout, take))
            return sys::Failure::fromErrno("cannot read " + path, errno);
        take(Piece::Kind::End, 0, {});
    }
    return {};
}

void give(ReportReader &reader, Piece::Kind kind, std::int64_t modified, std::string_view bytes) {
    switch (kind) {
    case Piece::Kind::Begin:
        reader.beginFile(modified);
        break;
    case Piece::Kind::Bytes:
        reader.feed(bytes);
        break;
    case Piece::Kind::End:
        reader.endFile();
        break;
    }
}

// The first failure of a tallying thread, for the run to report.
struct ShareFailure {
    std::mutex mutex;
    std::string what;
};

// One thread's reading of every piece, tallying its share of the
// containers. The pieces are taken to the end whatever happens, so that the
// reading ends; when the threads together pass the key limit, the fanout is
// abandoned (which keys one reading refuses depends on the order of all the
// lines, so one thread must read them).
void readShare(Fanout &fanout, ReportTally &share, unsigned t, unsigned threads, const std::atomic<std::size_t> &keys,
               std::size_t maxKeys, ShareFailure &failure) {
    ReportReader reader(share);
    reader.share(t, threads);
    bool failing = false;
    while (const Piece *piece = fanout.take(t)) {
        try {
            if (!failing && !fanout.abandoned())
                give(reader, piece->kind, piece->modified, piece->bytes());
            if (keys.load(std::memory_order_relaxed) > maxKeys)
                fanout.abandon();
        } catch (const std::exception &e) {
            failing = true;
            std::lock_guard lock(failure.mutex);
            failure.what = dynamic_cast<const std::bad_alloc *>(&e) ? "out of memory" : e.what();
        }
        fanout.done(t);
    }
}

// The shares made one tally, into *tally, the same as one thread's; false
// when they cannot make one (one thread must read the lines again).
bool joinShares(std::vector<std::unique_ptr<ReportTally>> &shares, std::unique_ptr<ReportTally> *tally) {
    for (std::size_t t = 1; t < shares.size(); ++t)
        if (!shares[0]->sharesMakeOne(*shares[t]))
            return false;
    *tally = std::move(shares[0]);
    for (std::size_t t = 1; t < shares.size(); ++t)
        (*tally)->absorb(std::move(*shares[t]));
    return true;
}

// Threads each reading every line and tallying their share of the
// containers; true with the shares made one tally in *tally, false when a
// limit came near and one thread must read the lines instead.
sys::Result<bool> readShared(ReportInputs &inputs, const ReportOptions &options, unsigned threads, int errFd,
                             std::unique_ptr<ReportTally> *tally) {
    std::vector<std::unique_ptr<ReportTally>> shares;
    std::atomic<std::size_t> keys{0};
    for (unsigned t = 0; t < threads; ++t) {
        shares.push_back(std::make_unique<ReportTally>(options));
        shares.back()->countKeysInto(&keys);
    }
    Fanout fanout(threads);
    ShareFailure failure;
    std::vector<std::thread> readers;
    // Every thread is joined however this returns.
    struct Joined {
        Fanout &fanout;
        std::vector<std::thread> &readers;
        ~Joined() {
            fanout.close();
            for (std::thread &reader : readers)
                if (reader.joinable())
                    reader.join();
        }
    } joined{fanout, readers};
    for (unsigned t = 0; t < threads; ++t)
        readers.emplace_back([&, t] { readShare(fanout, *shares[t], t, threads, keys, options.maxKeys, failure); });
    sys::Status<> read;
    {
        Progress progress(errFd, inputs.total);
        read = readInputs(inputs, progress, errFd, &fanout,
                          [&fanout](Piece::Kind kind, std::int64_t modified, std::string_view bytes) {
                              fanout.push(kind, modified, bytes);
                          });
        fanout.close();
        for (std::thread &reader : readers)
            reader.join();
    }
    if (!read)
        return std::move(read.error());
    if (!failure.what.empty())
        return sys::Failure("cannot report: " + failure.what);
    return !fanout.abandoned() && joinShares(shares, tally);
}

}  // namespace

sys::Result<ReportInputs> openReportInputs(std::vector<std::string> paths) {
    ReportInputs inputs;
    for (const std::string &path : paths) {
        sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0)
            return sys::Failure::fromErrno("cannot open " + path, errno);
        inputs.total += static_cast<std::uint64_t>(st.st_size);
        inputs.files.push_back({std::move(fd), static_cast<std::int64_t>(st.st_mtime)});
    }
    inputs.paths = std::move(paths);
    return inputs;
}

sys::Result<std::unique_ptr<ReportTally>> tallyReport(ReportInputs &inputs, const ReportOptions &options,
                                                      unsigned threads, int errFd) {
    if (threads == 0)
        threads = inputs.total >= kThreadsFrom && sys::processorFree() ? 2 : 1;
    auto tally = std::make_unique<ReportTally>(options);
    if (threads > 1) {
        sys::Result<bool> joined = readShared(inputs, options, threads, errFd, &tally);
        if (!joined)
            return std::move(joined.error());
        if (*joined)
            return tally;
        tally = std::make_unique<ReportTally>(options);
    }
    ReportReader reader(*tally);
    Progress progress(errFd, inputs.total);
    sys::Status<> read = readInputs(inputs, progress, errFd, nullptr,
                                    [&reader](Piece::Kind kind, std::int64_t modified, std::string_view bytes) {
                                        give(reader, kind, modified, bytes);
                                    });
    if (!read)
        return std::move(read.error());
    return tally;
}

}  // namespace vrex
