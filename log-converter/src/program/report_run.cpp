#include "program/report_run.h"

#include "sysutil/io.h"
#include "sysutil/unique_fd.h"
#include "program/batch.h"
#include "report/report_reader.h"
#include "report/report_render.h"
#include "verify/verify_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace vrex {

namespace {

using sys::writeAll;

// Inputs above this size show their progress on a terminal.
constexpr std::uint64_t kProgressFrom = 100ull << 20;

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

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

struct Input {
    sys::UniqueFd fd;
    std::int64_t modified = 0;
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
bool readInput(int fd, const std::string &path, Progress &progress, int errFd, Fanout *fanout,
               const PieceTaker &take) {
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
    const FeedResult result = feedBytes(
        {[&take](std::string_view bytes) { take(Piece::Kind::Bytes, 0, bytes); },
         [&](std::string_view problem) {
             writeAll(errFd, "vrex-log-converter: " + path + ": " + std::string(problem) + "\n");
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

// Every file from its start, piece by piece, into take (or the fanout);
// false when one could not be read (*failed names it, errno is set).
bool readInputs(const std::vector<std::string> &paths, std::vector<Input> &inputs, Progress &progress, int errFd,
                Fanout *fanout, const PieceTaker &take, std::string *failed) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const int fd = inputs[i].fd.get();
        if ((::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE)) {
            *failed = paths[i];
            return false;
        }
        take(Piece::Kind::Begin, inputs[i].modified, {});
        if (!readInput(fd, paths[i], progress, errFd, fanout, take)) {
            *failed = paths[i];
            return false;
        }
        take(Piece::Kind::End, 0, {});
    }
    return true;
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

// True when the host has a processor the others leave idle: two threads
// cost a quarter more work than one, and gain only where the second runs
// beside the first rather than in turn with the host's other work.
bool processorFree() {
    double load = 0;
    const unsigned processors = std::thread::hardware_concurrency();
    return processors >= 2 && ::getloadavg(&load, 1) == 1 && load + 1 <= static_cast<double>(processors);
}

enum class SharedRead { Joined, Again, ReadFailed, TallyFailed };

// Threads each reading every line and tallying their share of the
// containers; Joined: the shares made one tally, into *tally, the same as
// one thread's. Again: a limit came near (which keys one reading refuses
// depends on the order of all the lines), so one thread must read them.
SharedRead readShared(unsigned threads, const ReportOptions &options, const std::vector<std::string> &paths,
                      std::vector<Input> &inputs, std::uint64_t total, int errFd,
                      std::unique_ptr<ReportTally> *tally, std::string *failed, int *readErrno) {
    std::vector<std::unique_ptr<ReportTally>> shares;
    std::atomic<std::size_t> keys{0};
    for (unsigned t = 0; t < threads; ++t) {
        shares.push_back(std::make_unique<ReportTally>(options));
        shares.back()->countKeysInto(&keys);
    }
    Fanout fanout(threads);
    std::mutex failedMutex;
    std::string tallyFailed;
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
        readers.emplace_back([&, t] {
            ReportReader reader(*shares[t]);
            reader.share(t, threads);
            bool failing = false;
            while (const Piece *piece = fanout.take(t)) {
                try {
                    if (!failing && !fanout.abandoned())
                        give(reader, piece->kind, piece->modified, piece->bytes());
                    // Past the limit together: one thread must read it all.
                    if (keys.load(std::memory_order_relaxed) > options.maxKeys)
                        fanout.abandon();
                } catch (const std::exception &e) {
                    // The pieces are still taken, so that the reading ends.
                    failing = true;
                    std::lock_guard lock(failedMutex);
                    tallyFailed = dynamic_cast<const std::bad_alloc *>(&e) ? "out of memory" : e.what();
                }
                fanout.done(t);
            }
        });
    bool read = false;
    {
        Progress progress(errFd, total);
        read = readInputs(paths, inputs, progress, errFd, &fanout,
                          [&fanout](Piece::Kind kind, std::int64_t modified, std::string_view bytes) {
                              fanout.push(kind, modified, bytes);
                          },
                          failed);
        *readErrno = errno;
        fanout.close();
        for (std::thread &reader : readers)
            reader.join();
    }
    if (!read)
        return SharedRead::ReadFailed;
    if (!tallyFailed.empty()) {
        *failed = tallyFailed;
        return SharedRead::TallyFailed;
    }
    if (fanout.abandoned())
        return SharedRead::Again;
    for (unsigned t = 1; t < threads; ++t)
        if (!shares[0]->sharesMakeOne(*shares[t]))
            return SharedRead::Again;
    *tally = std::move(shares[0]);
    for (unsigned t = 1; t < threads; ++t)
        (*tally)->absorb(std::move(*shares[t]));
    return SharedRead::Joined;
}

}  // namespace

bool parseReportFormat(std::string_view text, ReportFormat *format) {
    if (text == "text")
        *format = ReportFormat::Text;
    else if (text == "json")
        *format = ReportFormat::Json;
    else if (text == "html")
        *format = ReportFormat::Html;
    else
        return false;
    return true;
}

bool parseReportTime(std::string_view text, std::int64_t *second) {
    if (text.starts_with('@') && text.size() > 1) {
        std::int64_t value = 0;
        const bool negative = text[1] == '-';
        std::size_t i = negative ? 2 : 1;
        if (i >= text.size())
            return false;
        for (; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9' || __builtin_mul_overflow(value, 10, &value) ||
                __builtin_add_overflow(value, text[i] - '0', &value))
                return false;
        }
        *second = negative ? -value : value;
        return true;
    }
    std::string s(text);
    bool utc = false;
    if (!s.empty() && s.back() == 'Z') {
        utc = true;
        s.pop_back();
    }
    struct tm broken {};
    const char *end = nullptr;
    for (const char *form : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d"}) {
        broken = {};
        end = ::strptime(s.c_str(), form, &broken);
        if (end && *end == '\0')
            break;
        end = nullptr;
    }
    if (!end)
        return false;
    // strptime takes 31 for any month: a day the month lacks (2026-02-30)
    // is refused, not carried into the next month.
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const long year = static_cast<long>(broken.tm_year) + 1900;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (broken.tm_mon < 0 || broken.tm_mon > 11 ||
        broken.tm_mday > kDays[broken.tm_mon] + (broken.tm_mon == 1 && leap ? 1 : 0))
        return false;
    broken.tm_isdst = -1;
    const time_t t = utc ? ::timegm(&broken) : ::mktime(&broken);
    if (t == static_cast<time_t>(-1))
        return false;
    *second = static_cast<std::int64_t>(t);
    return true;
}

std::vector<std::string> rotatedFiles(const std::string &path) {
    std::vector<std::string> newestFirst;
    for (int n = 1;; ++n) {
        const std::string plain = path + "." + std::to_string(n);
        if (exists(plain))
            newestFirst.push_back(plain);
        else if (exists(plain + ".gz"))
            newestFirst.push_back(plain + ".gz");
        else
            break;
    }
    std::vector<std::string> files(newestFirst.rbegin(), newestFirst.rend());
    if (exists(path))
        files.push_back(path);
    return files;
}

int runReport(const Config &config, const ReportRequest &request, int errFd) {
    const auto fail = [errFd](const std::string &text) {
        sys::writeAll(errFd, "vrex-log-converter: " + text + "\n");
        return 1;
    };
    const std::vector<std::string> paths = request.files.empty() ? rotatedFiles(config.outputLog) : request.files;
    if (paths.empty())
        return fail("no event log to report on: " + config.outputLog + " does not exist");
    // Every file opens before any is read: a name mistyped stops the run
    // before it reports on half a log.
    std::vector<Input> inputs;
    std::uint64_t total = 0;
    for (const std::string &path : paths) {
        sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0)
            return fail("cannot open " + path + ": " + sys::errorText(errno));
        total += static_cast<std::uint64_t>(st.st_size);
        inputs.push_back({std::move(fd), static_cast<std::int64_t>(st.st_mtime)});
    }
    // The output is opened before the reading, so that a refused one costs
    // no pass over the log.
    sys::UniqueFd opened;
    int outFd = STDOUT_FILENO;
    if (!request.output.empty() && request.output != "-" && request.output != "/dev/stdout") {
        std::string refusal, error;
        opened = openCheckedOutput(request.output, true, &refusal, &error);
        if (!opened)
            return fail(refusal.empty() ? "cannot open output " + request.output + ": " + error
                                        : "refusing output " + request.output + ": " + refusal);
        outFd = opened.get();
    }

    const unsigned threads = request.threads != 0 ? request.threads : (total >= kThreadsFrom && processorFree() ? 2 : 1);
    auto tally = std::make_unique<ReportTally>(request.options);
    std::string failed;
    bool read = false;
    if (threads > 1) {
        int readErrno = 0;
        switch (readShared(threads, request.options, paths, inputs, total, errFd, &tally, &failed, &readErrno)) {
        case SharedRead::Joined:
            read = true;
            break;
        case SharedRead::Again:
            tally = std::make_unique<ReportTally>(request.options);
            break;
        case SharedRead::ReadFailed:
            return fail("cannot read " + failed + ": " + sys::errorText(readErrno));
        case SharedRead::TallyFailed:
            return fail("cannot report: " + failed);
        }
    }
    if (!read) {
        ReportReader reader(*tally);
        Progress progress(errFd, total);
        if (!readInputs(paths, inputs, progress, errFd, nullptr,
                        [&reader](Piece::Kind kind, std::int64_t modified, std::string_view bytes) {
                            give(reader, kind, modified, bytes);
                        },
                        &failed))
            return fail("cannot read " + failed + ": " + sys::errorText(errno));
    }
    const std::string report = request.format == ReportFormat::Json   ? renderJson(*tally)
                               : request.format == ReportFormat::Html ? renderHtml(*tally)
                                                                      : renderText(*tally);
    if (sys::writeAll(outFd, report) != 0)
        return fail("cannot write the report: " + sys::errorText(errno));
    // Each container asked for that no record named, on its own line; the
    // run fails when none of them was found.
    const std::vector<std::string> &asked = request.options.containers;
    std::size_t unmatched = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (tally->containerMatched(i))
            continue;
        ++unmatched;
        std::string line = "vrex-log-converter: no container matched ";
        appendTextValue(&line, asked[i]);
        sys::writeAll(errFd, line + "\n");
    }
    return !asked.empty() && unmatched == asked.size() ? 1 : 0;
}

}  // namespace vrex
