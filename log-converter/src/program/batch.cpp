#include "program/batch.h"

#include "program/config.h"
#include "program/instance_lock.h"

#include "identity/event_counts.h"
#include "render/event_json.h"
#include "base/event_text.h"
#include "follow/line_splitter.h"
#include "convert/log_converter.h"
#include "write/log_writer.h"
#include "base/logger.h"
#include "program/own_logs.h"
#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"
#include "follow/mapped_input.h"
#include "pipeline/parse_stage.h"
#include "sysutil/result.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vrex {

namespace {

// Small enough that a chunk is still in the cache when its lines are parsed.
constexpr size_t kChunk = 256u << 10;

// File names on the command line may come from a listing of a directory
// others write: they are shown escaped, as the diagnostic log shows them.
void printError(const std::string &text) {
    std::string line = "vrex-log-converter: ";
    appendReadable(&line, text);
    sys::writeAll(STDERR_FILENO, line + "\n");
}

// Takes the lines of the input: converts them, writes the events and counts.
// After a failed write it takes nothing more.
class LineSink {
public:
    LineSink(Logger &logger, LogConverter &converter, const std::string &inputName, LogWriter &writer,
             BatchCounts &counts)
        : logger_(logger), converter_(converter), inputName_(inputName), writer_(writer), counts_(counts) {}

    bool writeFailed() const { return writeFailed_; }

    void take(std::string_view line) {
        if (writeFailed_)
            return;
        converter_.parseLineInto(line, result_);
        decide(result_);
    }

    // A line parsed (by take, or by the other thread): counted, and its
    // event written unless it is none or a repeat.
    void decide(const LogConverter::ParseResult &result) {
        if (writeFailed_)
            return;
        ++counts_.linesRead;
        if (!result.valid) {
            ++counts_.skipped;
            ++counts_.byReason[static_cast<int>(result.skip)];
            return;
        }
        uint64_t before = converter_.duplicateCount();
        if (!converter_.convertInto(result, out_)) {
            if (converter_.duplicateCount() != before) {
                ++counts_.duplicates;
                if (json_)
                    repeats_.add(result.containerId, result.eventType, result.statusType, result.epochMilliseconds());
            } else {
                ++counts_.skipped;
            }
            return;
        }
        // Counted once written (the writer knows which lines reached the
        // file), at the end of the stream.
        if (!writeRecord(out_))
            writeFailed_ = true;
    }

    void skipOverlong(std::string_view head) {
        if (!writeFailed_)
            overlong(converter_.isContainerRecordHead(head));
    }
    // A line over the limit, dropped; containerHead: it begins as a
    // container record.
    void overlong(bool containerHead) {
        if (writeFailed_)
            return;
        ++counts_.linesRead;
        ++counts_.skipped;
        if (containerHead)
            ++counts_.byReason[static_cast<int>(SkipReason::LineTooLong)];
        logger_.log(Logger::WARN, overlongLineWarning(kMaxLineBytes, inputName_));
    }

    // The repeats records of the whole input, after its events.
    void writeRepeats() {
        for (const RepeatTally::Entry &e : repeats_.take()) {
            if (writeFailed_)
                return;
            out_.clear();
            appendRepeatsRecord(&out_, converter_.hostJson(), e.overflow ? nullptr : &e.containerId, e.eventType,
                                e.statusType, e.count, e.fromMs, e.toMs);
            if (!writeRecord(out_))
                writeFailed_ = true;
            else
                ++counts_.repeatsRecords;
        }
    }

private:
    // A JSON record is written with its place in this run's numbering.
    bool writeRecord(const std::string &record) {
        if (!json_)
            return writer_.writeLine(record);
        placeRecord(&placed_, record, place_.next, place_.stream);
        if (!writer_.writeLine(placed_))
            return false;
        ++place_.next;
        return true;
    }

    Logger &logger_;
    LogConverter &converter_;
    const std::string &inputName_;
    LogWriter &writer_;
    BatchCounts &counts_;
    LogConverter::ParseResult result_;
    std::string out_;
    bool writeFailed_ = false;
    const bool json_ = converter_.outputFormat() == OutputFormat::Json;
    RepeatTally repeats_;
    // Each conversion is a stream of its own, numbered from 1.
    RecordPlace place_{json_ ? newStreamId() : std::string(), 1};
    std::string placed_;
};

// Opens the input for a sequential read; prints why it cannot be used.
sys::UniqueFd openInput(const std::string &inputPath, struct stat *st) {
    sys::UniqueFd fd(::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        printError("cannot open input " + inputPath + ": " + sys::errorText(errno));
        return fd;
    }
    if (fstat(fd.get(), st) != 0) {
        printError("cannot examine input " + inputPath + ": " + sys::errorText(errno));
        return sys::UniqueFd();
    }
    if (S_ISDIR(st->st_mode)) {
        printError("cannot convert input " + inputPath + ": it is a directory");
        return sys::UniqueFd();
    }
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// Standard output, named "-" or "/dev/stdout": written as it is, whatever
// it is (a pipe, a terminal, a file the shell opened).
bool namesStandardOutput(const std::string &path) { return path == "-" || path == "/dev/stdout"; }

// Opens an output named on the command line, which may lie in a directory
// others write (a back-fill into /tmp). A file found there may have been
// prepared by another user to read or forge the events, so it must be a
// regular file of the running user, reached without a symbolic link, that
// neither group nor others may write. The checks are made on the opened
// descriptor (opened without following a link and without waiting for a
// FIFO's reader), so nothing can be swapped in between. A missing file is
// created exclusively, 0640 whatever the umask. On failure *refusal (the
// reason it is not used) or *error (the system's message) is set.
sys::UniqueFd openNamedOutput(const std::string &path, std::string *refusal, std::string *error) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    constexpr mode_t kMode = 0640;
    sys::UniqueFd fd;
    bool created = false;
    // Two rounds: the file may appear, or go, between the two opens.
    for (int round = 0; round < 2 && !fd; ++round) {
        fd.reset(::open(path.c_str(), kFlags));
        if (fd || errno != ENOENT)
            break;
        fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kMode));
        created = fd.valid();
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd) {
        if (errno == ELOOP)
            *refusal = "it is a symbolic link";
        else if (errno == ENXIO)  // a FIFO without a reader, a socket
            *refusal = "it is not a regular file";
        else
            *error = sys::errorText(errno);
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *error = sys::errorText(errno);
        return sys::UniqueFd();
    }
    if (created) {
        if ((st.st_mode & 07777) != kMode && ::fchmod(fd.get(), kMode) != 0) {
            *error = sys::errorText(errno);
            return sys::UniqueFd();
        }
    } else {
        std::string reasons;
        auto add = [&reasons](const std::string &reason) { reasons += (reasons.empty() ? "" : " and ") + reason; };
        if (!S_ISREG(st.st_mode))
            add("it is not a regular file");
        if (st.st_uid != ::geteuid())
            add("it belongs to user " + std::to_string(st.st_uid));
        if ((st.st_mode & 022) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            add(std::string("its mode ") + mode + " lets group or others write to it");
        }
        if (!reasons.empty()) {
            *refusal = reasons;
            return sys::UniqueFd();
        }
    }
    // Writes wait again; only the open had to not wait.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

sys::UniqueFd openCheckedOutput(const std::string &path, bool truncate, std::string *refusal, std::string *error) {
    sys::UniqueFd fd = openNamedOutput(path, refusal, error);
    // Emptied only once the checks have passed: a file they refuse is left
    // as it was.
    if (fd && truncate && ::ftruncate(fd.get(), 0) != 0) {
        *error = sys::errorText(errno);
        return sys::UniqueFd();
    }
    return fd;
}

namespace {

// Two writers in one event log would interleave their lines: the output may
// not be the file a running daemon writes (its lock beside the configured
// event log, or beside the output's name, is held). The daemon's id when it
// is, -1 otherwise.
pid_t daemonWriting(const std::string &outputPath, const std::string &configuredLog) {
    const auto output = sys::fileIdOf(outputPath);
    if (!output)
        return -1;
    for (const std::string &log : {configuredLog, sys::resolvedPath(outputPath)}) {
        pid_t holder = 0;
        if (sys::fileIdOf(log) == output && instanceRuns(instanceLockPath(log), &holder))
            return holder;
    }
    return -1;
}

std::string summaryOf(const BatchCounts &counts) {
    return std::to_string(counts.linesRead) + " lines read, " + std::to_string(counts.eventsWritten) +
           " events written, " + std::to_string(counts.duplicates) + " duplicates, " + std::to_string(counts.skipped) +
           " skipped";
}

}  // namespace

namespace {

// One stream's conversion: its lines through a sink into the writer, and
// the count of the events written as the run ends, however it ends.
class StreamConversion {
public:
    StreamConversion(Logger &logger, LogConverter &converter, const std::string &inputName, LogWriter &writer,
                     BatchCounts &counts)
        : logger_(logger), converter_(converter), inputName_(inputName), writer_(writer), counts_(counts),
          writtenBefore_(writer.linesWritten()), sink_(logger, converter, inputName, writer, counts) {}

    sys::Status<> run(int fd, unsigned threads) {
        if (threads >= 2) {
            if (std::optional<sys::Status<>> two = runOnTwoThreads(fd))
                return *two;
        }
        if (std::optional<sys::Status<>> mapped = convertMapped(fd))
            return *mapped;
        if (sys::Status<> read = convertRead(fd); !read)
            return read;
        splitter_.finish([this](std::string_view line) { sink_.take(line); });
        return finish();
    }

private:
    void feed(std::string_view data) {
        splitter_.feed(
            data, [this](std::string_view line) { sink_.take(line); },
            [this](std::string_view head) { sink_.skipOverlong(head); });
    }
    void countWritten() { counts_.eventsWritten = writer_.linesWritten() - writtenBefore_ - counts_.repeatsRecords; }
    sys::Status<> writeFailed() {
        countWritten();
        return sys::Failure("cannot write " + writer_.path() + ": " + writer_.lastError());
    }
    sys::Status<> readFailed(int err) {
        writer_.flush();
        countWritten();
        return sys::Failure(sys::errorText(err));
    }
    // The repeats records, then everything on its way to the file.
    sys::Status<> finish() {
        sink_.writeRepeats();
        if (sink_.writeFailed() || !writer_.flush())
            return writeFailed();
        countWritten();
        return {};
    }

    // The same conversion with the lines cut (and parsed, unless this
    // thread would wait) on a second thread: this one decides repeats, renders and writes, in the input's
    // order, and logs what the parsing logged in its place. Nothing when the
    // second thread cannot be started (the caller converts on this one).
    std::optional<sys::Status<>> runOnTwoThreads(int fd) {
        ParsedRing ring(ParseStage::kBatches);
        ParseStage stage(converter_, logger_, ring);
        LineParser here(converter_, logger_);
        here.holdEntries(&held_);
        std::thread parser;
        try {
            parser = std::thread([&stage, fd] { readInto(stage, fd); });
        } catch (const std::system_error &) {
            return std::nullopt;
        }
        // However this thread leaves, the other one is stopped and waited for.
        struct Joined {
            ParsedRing &ring;
            std::thread &thread;
            ~Joined() {
                ring.stop();
                thread.join();
            }
        } joined{ring, parser};
        for (;;) {
            ParsedLines *batch = ring.takeFull();
            if (!batch)  // not reached: only this thread stops the ring
                return sys::Failure("the parsing thread stopped");
            if (!takeParsed(*batch, here)) {
                ring.giveBack(batch);
                return writeFailed();
            }
            if (batch->last) {
                const ParsedLines &last = *batch;
                if (!last.failure.empty()) {
                    writer_.flush();
                    countWritten();
                    return sys::Failure(last.failure);
                }
                if (last.readError != 0)
                    return readFailed(last.readError);
                if (last.shrank)
                    warnShrank();
                return finish();
            }
            ring.giveBack(batch);
        }
    }

    // One batch's lines, each after the entries its parsing logged (parsed
    // here when the other thread left them); false once a write failed.
    bool takeParsed(const ParsedLines &batch, LineParser &parser) {
        std::size_t entry = 0;
        for (std::size_t i = 0; i < batch.items.size(); ++i) {
            const ParsedLines::Item &item = batch.items[i];
            for (; entry < item.entriesEnd; ++entry)
                logEntry(batch.entries[entry]);
            if (item.overlong) {
                sink_.overlong(item.containerHead);
            } else if (batch.parsed) {
                sink_.decide(batch.results[i]);
            } else {
                held_.clear();
                parser.converter().parseLineInto(
                    std::string_view(item.isLong ? *batch.longLine : batch.text).substr(item.offset, item.length),
                    parsed_);
                for (const Logger::Entry &e : held_)
                    logEntry(e);
                sink_.decide(parsed_);
            }
            if (sink_.writeFailed())
                return false;
        }
        for (; entry < batch.entries.size(); ++entry)
            logEntry(batch.entries[entry]);
        return true;
    }
    void logEntry(const Logger::Entry &entry) {
        if (entry.limit >= 0)
            converter_.logLimited(entry.level, entry.limit, entry.message);
        else
            logger_.log(entry.level, entry.message);
    }

    // The parsing thread: the input read as run reads it, into stage.
    static void readInto(ParseStage &stage, int fd) {
        bool shrank = false;
        int readError = 0;
        std::string failure;
        try {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::lseek(fd, 0, SEEK_CUR) == 0) {
                MappedInput mapped(fd, static_cast<uint64_t>(st.st_size));
                for (std::string_view data = mapped.next(kChunk); !data.empty(); data = mapped.next(kChunk))
                    if (!stage.feed(data))
                        return;
                if (mapped.shrank()) {
                    stage.resetLines();
                    shrank = true;
                } else if (mapped.valid() && ::lseek(fd, static_cast<off_t>(mapped.size()), SEEK_SET) < 0) {
                    readError = errno;
                }
            }
            if (!shrank && readError == 0 && !readStream(stage, fd, &readError))
                return;
            if (!shrank && readError == 0)
                stage.finishLines();
        } catch (const std::exception &e) {
            failure = e.what();
        }
        stage.end(shrank, readError, failure);
    }

    // The rest of the stream into stage; false once the other stage stopped.
    // Waits for a pipe's data a moment at a time, so that a stop is seen.
    static bool readStream(ParseStage &stage, int fd, int *readError) {
        std::vector<char> buf(kChunk);
        for (;;) {
            struct pollfd ready = {fd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 100);
            if (stage.stopped())
                return false;
            if (polled == 0 || (polled < 0 && errno == EINTR))
                continue;
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0) {
                *readError = errno;
                return true;
            }
            if (n == 0)
                return true;
            if (!stage.feed(std::string_view(buf.data(), static_cast<size_t>(n))))
                return false;
        }
    }

    void warnShrank() {
        logger_.log(Logger::WARN, "Input " + inputName_ +
                                      " was cut shorter while it was converted; converted up to where it was cut");
    }

    // A regular file read from its start is mapped rather than copied, up
    // to the size it has now; what is added meanwhile is read after it.
    // Nothing when the rest is to be read.
    std::optional<sys::Status<>> convertMapped(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || ::lseek(fd, 0, SEEK_CUR) != 0)
            return std::nullopt;
        MappedInput mapped(fd, static_cast<uint64_t>(st.st_size));
        for (std::string_view data = mapped.next(kChunk); !data.empty(); data = mapped.next(kChunk)) {
            feed(data);
            if (sink_.writeFailed())
                return writeFailed();
        }
        if (mapped.shrank()) {
            // The line it was cut in is not the file's any more.
            splitter_.reset();
            warnShrank();
            return finish();
        }
        if (mapped.valid() && ::lseek(fd, static_cast<off_t>(mapped.size()), SEEK_SET) < 0)
            return readFailed(errno);
        return std::nullopt;
    }

    // The stream read to its end, chunk by chunk.
    sys::Status<> convertRead(int fd) {
        std::vector<char> buf(kChunk);
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return readFailed(errno);
            if (n == 0)
                return {};
            feed(std::string_view(buf.data(), static_cast<size_t>(n)));
            if (sink_.writeFailed())
                return writeFailed();
        }
    }

    Logger &logger_;
    LogConverter &converter_;
    const std::string &inputName_;
    LogWriter &writer_;
    BatchCounts &counts_;
    const uint64_t writtenBefore_;
    LineSink sink_;
    LineSplitter splitter_;
    // A line parsed on this thread, and what its parsing logged.
    LogConverter::ParseResult parsed_;
    std::vector<Logger::Entry> held_;
};

}  // namespace

bool convertStream(Logger &logger, LogConverter &converter, int fd, const std::string &inputName, LogWriter &writer,
                   BatchCounts &counts, std::string *error, unsigned threads) {
    const sys::Status<> done = StreamConversion(logger, converter, inputName, writer, counts).run(fd, threads);
    if (!done && error)
        *error = done.error().message();
    return done.ok();
}

unsigned convertThreads(unsigned requested) {
    // Two threads do half as much work again in all as one (the lines are
    // copied into batches, and their parsed records handed to the other
    // thread): measured on an idle 2-processor host they took 0.93 times
    // one thread's time on a realistic mix and 1.17 times on a storm of one
    // container's denials. One thread is the default until the hand-over
    // costs less.
    return requested != 0 ? requested : 1;
}

int runBatch(Logger &logger, const Config &config, const std::string &inputPath, const std::string &outputPath,
             unsigned threads) {
    LogConverter converter(logger);
    configureConverter(converter, config);
    const std::string &configuredLog = config.outputLog;
    struct stat in;
    sys::UniqueFd input = openInput(inputPath, &in);
    if (!input)
        return 1;
    // Reading one of its own logs, the run would feed on what it writes.
    auto refuse = [&](const OwnLog &own) {
        if (own.kind == OwnLog::Output)
            printError("input " + inputPath + " and output " + outputPath + " are the same file");
        else
            printError("input " + inputPath + " is " + own.describe());
        return 1;
    };
    const auto device = static_cast<uint64_t>(in.st_dev), inode = static_cast<uint64_t>(in.st_ino);
    if (OwnLog own = ownLogNamedBy(inputPath, outputPath))
        return refuse(own);
    if (OwnLog own = ownLogWithId(device, inode, outputPath, logger, nullptr))
        return refuse(own);
    const bool toStandardOutput = namesStandardOutput(outputPath);
    const std::string outputFile = toStandardOutput ? "/dev/stdout" : outputPath;
    if (pid_t daemon = daemonWriting(outputFile, configuredLog); daemon >= 0) {
        printError("output " + outputPath + " is the event log that the running daemon" +
                   (daemon > 0 ? " (pid " + std::to_string(daemon) + ")" : std::string()) +
                   " writes; stop vrex-log-converter.service first, or convert into another file with --output");
        return 1;
    }
    // The configured event log, named as configured, is the program's own
    // file and is opened as the daemon opens it; any other name is the
    // caller's and must pass openNamedOutput's checks.
    std::unique_ptr<LogWriter> opened;
    if (toStandardOutput) {
        opened =
            std::make_unique<LogWriter>(logger, outputPath, sys::UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)));
    } else if (outputPath == configuredLog) {
        opened = std::make_unique<LogWriter>(logger, outputPath, false, true);
    } else {
        std::string refusal, error;
        sys::UniqueFd fd = openNamedOutput(outputPath, &refusal, &error);
        if (!fd) {
            printError(refusal.empty() ? "cannot open output " + outputPath + ": " + error
                                       : "refusing output " + outputPath + ": " + refusal);
            return 1;
        }
        opened = std::make_unique<LogWriter>(logger, outputPath, std::move(fd));
    }
    LogWriter &writer = *opened;
    if (!writer.isOpen()) {
        printError("cannot open output " + outputPath + ": " + writer.lastError());
        return 1;
    }
    if (writer.writesTo(in.st_dev, in.st_ino))
        return refuse({OwnLog::Output, outputPath});

    logger.log(Logger::INFO, "Batch conversion of " + inputPath + " into " + outputPath);
    BatchCounts counts;
    std::string error;
    bool ok = convertStream(logger, converter, input.get(), inputPath, writer, counts, &error, convertThreads(threads));
    // The events counted as written are on the disk before the run says so.
    if (ok && !writer.sync(&error))
        ok = false;
    writer.closeFile();
    if (!ok) {
        printError(inputPath + ": " + error + " (after " + summaryOf(counts) + ")");
        logger.log(Logger::ERROR, "Batch conversion of " + inputPath + " failed: " + error);
        return 1;
    }
    std::string reasons;
    for (int r = 1; r < kSkipReasons; ++r)
        reasons += std::string(reasons.empty() ? "" : ", ") + skipReasonName(static_cast<SkipReason>(r)) + " " +
                   std::to_string(counts.byReason[r]);
    logger.log(Logger::INFO, "Batch conversion done: " + summaryOf(counts) + "; container records skipped: " + reasons);
    printError(inputPath + ": " + summaryOf(counts));
    return 0;
}

}  // namespace vrex
