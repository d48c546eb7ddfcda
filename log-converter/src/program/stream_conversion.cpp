// The conversion of one input stream: its lines split, parsed (on a second
// thread when asked), decided, rendered and written in the input's order,
// and counted.
#include "program/batch.h"

#include "program/batch.h"
#include "identity/event_counts.h"
#include "render/event_json.h"
#include "base/event_text.h"
#include "follow/line_splitter.h"
#include "convert/log_converter.h"
#include "write/log_writer.h"
#include "base/logger.h"
#include "sysutil/io.h"
#include "sysutil/unique_fd.h"
#include "follow/mapped_input.h"
#include "pipeline/parse_stage.h"
#include "sysutil/result.h"
#include <poll.h>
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

// What a stream is converted with: the logger, the converter, the input's
// name, the writer, and the counts.
struct StreamContext {
    Logger &logger;
    LogConverter &converter;
    const std::string &inputName;
    LogWriter &writer;
    BatchCounts &counts;
};

// Takes the lines of the input: converts them, writes the events and counts.
// After a failed write it takes nothing more.
class LineSink {
public:
    explicit LineSink(const StreamContext &context) : c_(context) {}

    bool writeFailed() const { return writeFailed_; }

    void take(std::string_view line) {
        if (writeFailed_)
            return;
        c_.converter.parseLineInto(line, result_);
        decide(result_);
    }

    // A line parsed (by take, or by the other thread): counted, and its
    // event written unless it is none or a repeat.
    void decide(const LogConverter::ParseResult &result) {
        if (writeFailed_)
            return;
        ++c_.counts.linesRead;
        if (!result.valid) {
            ++c_.counts.skipped;
            ++c_.counts.byReason[static_cast<int>(result.skip)];
            return;
        }
        uint64_t before = c_.converter.duplicateCount();
        // A JSON event is rendered in its place in this run's numbering.
        if (!c_.converter.convertInto(result, out_, json_ ? &place_ : nullptr)) {
            if (c_.converter.duplicateCount() != before) {
                ++c_.counts.duplicates;
                if (json_)
                    repeats_.add(result.containerId, result.eventType, result.statusType, result.epochMilliseconds());
            } else {
                ++c_.counts.skipped;
            }
            return;
        }
        // Counted once written (the writer knows which lines reached the
        // file), at the end of the stream.
        if (!writePlaced(out_))
            writeFailed_ = true;
    }

    void skipOverlong(std::string_view head) {
        if (!writeFailed_)
            overlong(c_.converter.isContainerRecordHead(head));
    }
    // A line over the limit, dropped; containerHead: it begins as a
    // container record.
    void overlong(bool containerHead) {
        if (writeFailed_)
            return;
        ++c_.counts.linesRead;
        ++c_.counts.skipped;
        if (containerHead)
            ++c_.counts.byReason[static_cast<int>(SkipReason::LineTooLong)];
        c_.logger.log(Logger::WARN, overlongLineWarning(kMaxLineBytes, c_.inputName));
    }

    // The repeats records of the whole input, after its events.
    void writeRepeats() {
        for (const RepeatTally::Entry &e : repeats_.take()) {
            if (writeFailed_)
                return;
            out_.clear();
            appendRepeatsRecord(&out_, c_.converter.hostJson(), e.overflow ? nullptr : &e.containerId, e.eventType,
                                e.statusType, e.count, e.fromMs, e.toMs);
            if (!writeRecord(out_))
                writeFailed_ = true;
            else
                ++c_.counts.repeatsRecords;
        }
    }

private:
    // A JSON record is written with its place in this run's numbering.
    bool writeRecord(const std::string &record) {
        if (!json_)
            return c_.writer.writeLine(record);
        placeRecord(&placed_, record, place_.next, place_.stream);
        return writePlaced(placed_);
    }
    // A record ready to be written (a JSON one holding its place already).
    bool writePlaced(const std::string &record) {
        if (!c_.writer.writeLine(record))
            return false;
        if (json_)
            ++place_.next;
        return true;
    }

    const StreamContext c_;
    LogConverter::ParseResult result_;
    std::string out_;
    bool writeFailed_ = false;
    const bool json_ = c_.converter.outputFormat() == OutputFormat::Json;
    RepeatTally repeats_;
    // Each conversion is a stream of its own, numbered from 1.
    RecordPlace place_{json_ ? newStreamId() : std::string(), 1};
    std::string placed_;
};

}  // namespace

namespace {

// One stream's conversion: its lines through a sink into the writer, and
// the count of the events written as the run ends, however it ends.
class StreamConversion {
public:
    explicit StreamConversion(const StreamContext &context)
        : c_(context), writtenBefore_(context.writer.linesWritten()), sink_(context) {}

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
    void countWritten() {
        c_.counts.eventsWritten = c_.writer.linesWritten() - writtenBefore_ - c_.counts.repeatsRecords;
    }
    sys::Status<> writeFailed() {
        countWritten();
        return sys::Failure("cannot write " + c_.writer.path() + ": " + c_.writer.lastError());
    }
    sys::Status<> readFailed(int err) {
        c_.writer.flush();
        countWritten();
        return sys::Failure(sys::errorText(err));
    }
    // The repeats records, then everything on its way to the file.
    sys::Status<> finish() {
        sink_.writeRepeats();
        if (sink_.writeFailed() || !c_.writer.flush())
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
        ParseStage stage(c_.converter, c_.logger, ring);
        LineParser here(c_.converter, c_.logger);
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
                    c_.writer.flush();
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
            c_.converter.logLimited(entry.level, entry.limit, entry.message);
        else
            c_.logger.log(entry.level, entry.message);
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
        c_.logger.log(Logger::WARN, "Input " + c_.inputName +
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

    const StreamContext c_;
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
    const sys::Status<> done = StreamConversion({logger, converter, inputName, writer, counts}).run(fd, threads);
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

}  // namespace vrex
