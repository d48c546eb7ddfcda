// The daemon's run: one writer, one follower, and the main thread waiting on
// a signalfd for SIGINT/SIGTERM (stop), SIGHUP (reopen the logs) and the
// periodic status line. The signals are blocked before the follower's thread
// exists, so they are only ever taken here and no work happens in a handler.
#include "program/daemon.h"

#include "write/event_sink.h"
#include "program/instance_lock.h"
#include "convert/log_converter.h"
#include "follow/log_reader.h"
#include "write/log_writer.h"
#include "base/logger.h"
#include "program/daemon_timers.h"
#include "program/metrics.h"
#include "program/own_logs.h"
#include "identity/would_deny_items.h"
#include "sysutil/atomic_file.h"
#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"

#include "sysutil/result.h"
#include "sysutil/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vrex {

namespace {

#ifndef VREX_VERSION
#define VREX_VERSION "unknown"
#endif

int cannotStart(Logger &logger, const std::string &why) {
    // ERROR entries also reach standard error, where systemd records them.
    logger.log(Logger::ERROR, "Cannot start: " + why);
    return 1;
}

Logger::Level toLoggerLevel(LogReader::Level level) {
    switch (level) {
    case LogReader::Level::Debug:
        return Logger::DEBUG;
    case LogReader::Level::Info:
        return Logger::INFO;
    case LogReader::Level::Warn:
        return Logger::WARN;
    case LogReader::Level::Error:
        break;
    }
    return Logger::ERROR;
}

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread made
// after it, and gives a descriptor that reads them.
bool takeSignals(sys::UniqueFd *signalFd, std::string *error) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    if (int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
        *error = "cannot block signals: " + sys::errorText(rc);
        return false;
    }
    signalFd->reset(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (!*signalFd) {
        *error = "signalfd: " + sys::errorText(errno);
        return false;
    }
    return true;
}

void logStatus(Logger &logger, const LogReader &reader, const EventSink &sink, const char *prefix) {
    auto s = reader.stats();
    const EventSink::Counters &counters = sink.counters();
    const std::uint64_t already = counters.alreadyWritten.load();
    logger.log(Logger::INFO,
               std::string(prefix) + "lines read " + std::to_string(s.linesRead) + ", events written " +
                   std::to_string(counters.written.load()) +
                   (already ? ", events found already written " + std::to_string(already) : std::string()) +
                   ", duplicates " + std::to_string(counters.duplicates.load()) + ", dropped " +
                   std::to_string(s.linesDropped) + ", rotations " + std::to_string(s.rotations) + ", truncations " +
                   std::to_string(s.truncations) + ", event log cut back " + std::to_string(sink.outputTruncations()) +
                   "; container records skipped: " + counters.skipped.describe());
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The metrics file, written every interval and at the stop. A file that
// cannot be written gives one WARN until it can again.
class Metrics {
public:
    Metrics(Logger &logger, const Config &config, const LogReader &reader, const EventSink &sink,
            const WouldDenyItems &wouldDeny)
        : logger_(logger), reader_(reader), sink_(sink), wouldDeny_(wouldDeny), startMs_(nowMs()) {
        if (!config.metricsFile.empty())
            file_.emplace(config.metricsFile);
    }

    void write() {
        if (!file_)
            return;
        std::string error;
        if (file_->write(renderMetrics(snapshot()), &error)) {
            if (std::exchange(failing_, false))
                logger_.log(Logger::INFO, "Writing the metrics to " + file_->path() + " works again");
        } else if (!std::exchange(failing_, true)) {
            logger_.log(Logger::WARN, "No metrics: " + error + "; running on without them, and trying again every " +
                                          std::to_string(DaemonTimers::kMetricsInterval.count()) + " s");
        }
    }

private:
    MetricsSnapshot snapshot() const {
        MetricsSnapshot m;
        const auto stats = reader_.stats();
        const EventSink::Counters &c = sink_.counters();
        m.linesRead = stats.linesRead;
        for (int e = 0; e < 3; ++e)
            for (int s = 0; s < 2; ++s)
                m.written[e][s] = c.writtenByKind[e][s].load();
        m.repeats = c.duplicates.load();
        for (int r = 0; r < kSkipReasons; ++r)
            m.skipped[r] = c.skipped.of(static_cast<SkipReason>(r));
        m.rotations = stats.rotations;
        m.truncations = stats.truncations;
        m.outputTruncations = sink_.outputTruncations();
        m.writeRetries = c.writeRetries.load();
        m.namesMissed = c.namesMissed.load();
        m.replayed = c.alreadyWritten.load();
        m.lagBytes = reader_.lag();
        m.lastEventMs = c.anyEvent.load() ? c.lastEventMs.load() : 0;
        m.startMs = startMs_;
        m.version = VREX_VERSION;
        m.wouldDeny = wouldDeny_.containers();
        m.wouldDenyDropped = wouldDeny_.dropped();
        return m;
    }

    Logger &logger_;
    const LogReader &reader_;
    const EventSink &sink_;
    const WouldDenyItems &wouldDeny_;
    const std::int64_t startMs_;
    std::optional<MetricsFile> file_;
    bool failing_ = false;
};

// The would-deny items, kept beside the position file: read at the start
// (a file that cannot be used: a WARN, and the items start empty), saved
// right after each position and at the stop. A save that fails gives one
// WARN until one works again.
class SavedWouldDeny {
public:
    SavedWouldDeny(Logger &logger, const Config &config, WouldDenyItems &items)
        : logger_(logger), items_(items),
          path_(config.positionFile.empty() ? std::string() : wouldDenyItemsPathFor(config.positionFile)) {
        if (path_.empty())
            return;
        for (const std::string &name : sys::sweepStaleTemporaries(path_, {.spareRunningWriters = true}))
            logger_.log(Logger::INFO, "Removed " + name + ", left beside " + path_ + " by an interrupted save");
        std::string error;
        if (!items_.load(path_, &error))
            logger_.log(Logger::WARN,
                        "Would-deny items not restored: " + error + "; starting with none (every item is new again)");
    }
    void save() {
        if (path_.empty())
            return;
        std::lock_guard lock(mutex_);
        std::string error;
        if (items_.save(path_, &error)) {
            if (std::exchange(failing_, false))
                logger_.log(Logger::INFO, "Saving the would-deny items to " + path_ + " works again");
        } else if (!std::exchange(failing_, true)) {
            logger_.log(Logger::WARN, "Cannot save the would-deny items: " + error + "; trying again at the next save");
        }
    }

private:
    Logger &logger_;
    WouldDenyItems &items_;
    const std::string path_;
    std::mutex mutex_;
    bool failing_ = false;
};

LogReader::Options readerOptions(Logger &logger, const Config &config, const LogWriter &writer) {
    LogReader::Options options;
    options.positionFile = config.positionFile;
    options.debug = config.debug;
    // A file that turns out, at a rotation, to be one of the daemon's own
    // logs is not followed.
    options.ownFile = [&config, &logger, &writer](std::uint64_t device, std::uint64_t inode) {
        return ownLogWithId(device, inode, config.outputLog, logger, &writer).describe();
    };
    options.diagnostics = [&logger](LogReader::Level level, const std::string &message) {
        logger.log(toLoggerLevel(level), message);
    };
    return options;
}

// The names of the containers for the JSON events, when a runtime socket is
// configured. The worker's requests may take at least the client's own
// limit for the daemon, so that an answer that comes a little late for one
// event is still kept for the next.
std::optional<ContainerNames> startContainerNames(Logger &logger, const Config &config) {
    std::optional<ContainerNames> names;
    if (config.runtimeSocket.empty())
        return names;
    if (config.outputFormat != OutputFormat::Json) {
        logger.log(Logger::INFO, "runtime_socket is set, but the line format carries no container names: the "
                                 "runtime is not asked");
        return names;
    }
    runtime::ClientOptions client;
    client.socketPath = config.runtimeSocket;
    client.timeout = std::max(config.runtimeTimeout, runtime::kDaemonTimeout);
    runtime::CacheOptions options;
    options.warn = [&logger](const std::string &warning) { logger.log(Logger::WARN, warning); };
    try {
        names.emplace(std::make_unique<runtime::ContainerCache>(std::move(client), std::move(options)),
                      config.runtimeTimeout);
    } catch (const std::exception &e) {
        logger.log(Logger::ERROR,
                   std::string("Cannot ask the container runtime, writing no container names: ") + e.what());
        return names;
    }
    logger.log(Logger::INFO, "Container names from the runtime at " + config.runtimeSocket + ", an event waiting " +
                                 std::to_string(config.runtimeTimeout.count()) + " ms at most for one");
    return names;
}

void logStarted(Logger &logger, const Config &config, const LogReader &reader) {
    logger.log(Logger::INFO, "Daemon started (pid " + std::to_string(::getpid()) + "): following " + config.inputLog +
                                 " with " + reader.backendName() + ", writing to " + config.outputLog +
                                 (config.positionFile.empty() ? std::string(", no saved position")
                                                              : ", position saved in " + config.positionFile));
}

void reopenLogs(Logger &logger, EventSink &sink) {
    logger.log(Logger::INFO, "SIGHUP: reopening the output log and the diagnostic log");
    bool logOk = logger.reopen();
    const EventSink::Reopen out = sink.reopen();
    if (!logOk)
        logger.log(Logger::ERROR, "Cannot reopen the diagnostic log");
    switch (out) {
    case EventSink::Reopen::Done:
        logger.log(Logger::INFO, "Reopened the output log and the diagnostic log");
        break;
    case EventSink::Reopen::Deferred:
        logger.log(Logger::INFO, "Reopened the diagnostic log; the output log is reopened before the next event "
                                 "is written");
        break;
    case EventSink::Reopen::Failed:
        logger.log(Logger::ERROR, "Cannot reopen the output log; the next event retries it");
        break;
    }
}

// Waits for SIGINT or SIGTERM (or a failure of the wait itself), reopening
// the logs on SIGHUP, and doing the timed work meanwhile.
void serveUntilStopped(Logger &logger, int signalFd, EventSink &sink, DaemonTimers &timers) {
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {sink.sealWakeFd(), POLLIN, 0}};
        int n = ::poll(fds, sink.sealWakeFd() >= 0 ? 2 : 1, timers.waitMs());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            logger.log(Logger::ERROR, "poll on the signal descriptor failed: " + sys::errorText(errno));
            return;
        }
        timers.seal(fds[1].revents & POLLIN);
        if (!(fds[0].revents & POLLIN)) {
            timers.tick();
            continue;
        }
        signalfd_siginfo info{};
        if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        if (info.ssi_signo == SIGHUP) {
            reopenLogs(logger, sink);
            continue;
        }
        logger.log(Logger::INFO,
                   std::string("Received ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
        return;
    }
}

// Ends the process when the stop it was armed for takes longer than the
// limit. What the position file holds then is a position whose events were
// durable when it was saved; the next start converts the rest again.
class StopWatchdog {
public:
    StopWatchdog(Logger &logger, std::chrono::seconds limit, std::string outputLog)
        : logger_(logger), limit_(limit), outputLog_(std::move(outputLog)) {
        if (!sys::startThread(thread_, "the thread that bounds the stop", [this] { watch(); }))
            logger_.log(Logger::WARN, "Cannot start the thread that bounds the stop; stopping without");
    }
    ~StopWatchdog() { disarm(); }
    StopWatchdog(const StopWatchdog &) = delete;
    StopWatchdog &operator=(const StopWatchdog &) = delete;

    void disarm() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit_, [this] { return done_; }))
            return;
        // The diagnostic log may be on the stalled storage too: the alarm's
        // default action ends the process if the line below cannot be written.
        ::alarm(2);
        logger_.log(Logger::ERROR,
                    "Stop took longer than " + std::to_string(limit_.count()) + " s: " + outputLog_ +
                        " cannot be written or synced; exiting without it. The position file keeps the last "
                        "position whose events were durable; the next start converts the lines after it again");
        ::_exit(1);
    }

    Logger &logger_;
    const std::chrono::seconds limit_;
    const std::string outputLog_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// The stop waits for the monitor thread, which may wait in a write that
// never ends (a FIFO nobody reads, stalled storage), and for the syncs:
// past the stop timeout the process ends without them.
void stopDaemon(Logger &logger, const Config &config, LogReader &reader, EventSink &sink, Metrics &metrics,
                SavedWouldDeny &wouldDeny) {
    StopWatchdog watchdog(logger, config.stopTimeout, config.outputLog);
    reader.stop();
    wouldDeny.save();
    sink.writeRepeats();
    sink.close();
    watchdog.disarm();
    metrics.write();
    logStatus(logger, reader, sink, "Final counts: ");
    logger.log(Logger::INFO, "Stopped: " + std::to_string(reader.stats().linesRead) + " lines processed, " +
                                 std::to_string(sink.counters().written.load()) + " events written");
}

}  // namespace

int runDaemon(const Config &config, Logger &logger) {
    // The one steady time that the seal, the sink and the timed work read.
    const sys::SteadyTime &time = sys::realSteadyTime();
    LogConverter converter(logger);
    configureConverter(converter, config);
    sys::UniqueFd signalFd;
    std::string error;
    if (!takeSignals(&signalFd, &error))
        return cannotStart(logger, error);
    if (sys::Status<> settings = checkStartSettings(logger, config); !settings)
        return cannotStart(logger, settings.error().message());
    sys::Result<std::unique_ptr<EpochSealer>> sealer = openSealer(logger, config, time);
    if (!sealer)
        return cannotStart(logger, sealer.error().message());

    LogWriter writer(logger, config.outputLog, true, true);
    if (!writer.isOpen())
        return cannotStart(logger, "cannot open the output log " + config.outputLog + ": " + writer.lastError());
    InstanceLock lock;
    if (sys::Status<> locked = takeInstanceLock(logger, lock, config.outputLog); !locked)
        return cannotStart(logger, locked.error().message());
    if (sys::Status<> own = checkNoOwnFileReused(config); !own)
        return cannotStart(logger, own.error().message());
    // From here a failed write is waited out by the sink, which says so.
    writer.setFailureReports(false);
    // Destroyed after the sink, whose converter renders with it.
    std::optional<ContainerNames> names = startContainerNames(logger, config);
    EventSink sink(logger, converter, writer, config.outputLog, time);
    if (names)
        sink.setNames(*names);
    if (*sealer)
        sink.setSealer(std::move(*sealer));
    // The follower hands its lines to the sink, and saves with each position
    // what a replay after a crash needs, once the events before it are on the
    // disk; the sink waits out a failed write, and saves the position before
    // writing to a reopened event log, through the follower.
    WouldDenyItems wouldDeny;
    SavedWouldDeny savedWouldDeny(logger, config, wouldDeny);
    sink.setWouldDenyItems(wouldDeny);
    LogReader::Options options = readerOptions(logger, config, writer);
    options.afterSave = [&savedWouldDeny] { savedWouldDeny.save(); };
    LogReader reader(config.inputLog, sink, std::move(options));
    sink.setFollower(reader);
    if (!reader.start(&error))
        return cannotStart(logger, "cannot follow " + config.inputLog + ": " + error);
    logStarted(logger, config, reader);
    Metrics metrics(logger, config, reader, sink, wouldDeny);
    metrics.write();

    DaemonTimers timers(sink, {[&metrics] { metrics.write(); }, [&] { logStatus(logger, reader, sink, "Status: "); }},
                        time);
    serveUntilStopped(logger, signalFd.get(), sink, timers);
    stopDaemon(logger, config, reader, sink, metrics, savedWouldDeny);
    return 0;
}

}  // namespace vrex
