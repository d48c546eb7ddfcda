// Seals the JSON event log epoch by epoch (see seal/seal_mac.h): takes in
// every line written, and gives the seal line that closes the epoch; after
// it is written, replaces the key by the next and destroys the old, in
// memory and in the seal state file, which is replaced whole.
//
// The first key of a stream is written once, before anything is sealed
// with it, to verification.key beside the state (0400, never replaced), for
// the administrator to move off the host.
//
// After a crash the lines written since the last seal are read back from
// the event log (from where the state says the epoch began, in the file
// there, then the file now at the log's name when that is another), and a
// seal the killed run wrote without saving the next key is recognised by
// its MAC; the caller then seals those lines before writing anything new.
//
// Not thread-safe: the event sink calls it under its writer's lock; due()
// and wakeFd() alone are for any thread.
#pragma once

#include "base/logger.h"
#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"
#include "seal/seal_mac.h"
#include "seal/seal_state.h"
#include "write/file_span.h"
#include "sysutil/clock.h"
#include "sysutil/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

class LogWriter;

class EpochSealer {
public:
    using Clock = sys::SteadyTime::Clock;

    // Keeps its files in directory (that of the position file), which must
    // be one sys::openTrustedDirectory accepts; nullptr, with *error, otherwise.
    // An epoch is due interval after its first line, on time (which
    // outlives the sealer).
    static std::unique_ptr<EpochSealer> open(Logger &logger, const std::string &directory,
                                             std::chrono::seconds interval, std::string *error,
                                             const sys::SteadyTime &time = sys::realSteadyTime());

    // Before the first seal or line: continues the saved chain when it is of
    // this stream, else starts one (and writes its verification key); takes
    // in what the event log holds after the last seal. A failure, saying
    // why, when sealing cannot go on (no key could be made or saved).
    sys::Status<> begin(LogWriter &writer, const std::string &outputLog, const std::string &stream);
    bool begun() const { return begun_; }

    // A line written to the event log (without its newline).
    void add(std::string_view line);
    // Lines were taken in since the last seal.
    bool pending() const { return records_ != 0; }
    // The seal line that closes the epoch now, as the record numbered seq.
    std::string sealLine(std::uint64_t seq) const;
    // The seal line was written (and synced), the next line goes to the
    // writer's open file at its current size: the next epoch begins.
    void sealed(const std::string &line, LogWriter &writer);

    // The writer opened another file: when no line is pending, the next
    // epoch begins there (saved, so that a crash finds it).
    void reopened(LogWriter &writer);

    // When the open epoch must be sealed (none when no line is pending).
    std::optional<Clock::time_point> due() const;
    // Readable when an epoch opened (the deadline changed); for poll.
    int wakeFd() const { return wakeFd_.get(); }
    // Empties wakeFd.
    void drainWake() const;

    const std::string &verificationKeyPath() const { return keyPath_; }

private:
    EpochSealer(Logger &logger, std::string directory, sys::UniqueFd dirFd, sys::UniqueFd wakeFd,
                std::chrono::seconds interval, const sys::SteadyTime &time);
    sys::Status<> startChain(const std::string &stream);
    sys::Status<> writeVerificationKey(const VerificationKey &key);
    // Reads the lines after the last seal back from the event log.
    void recover(LogWriter &writer, const std::string &outputLog);
    // What recover has read of the line it is in, and found so far.
    struct Recovery {
        std::uint64_t taken = 0;       // records taken into the open epoch
        std::uint64_t sealsFound = 0;  // seals the killed run wrote and did not save
        std::string head;              // the start of the line, while it may be a seal
        bool streaming = false;        // the line is known to be no seal: fed as read
    };
    // The files to read back, from where the open epoch began to the end of
    // the writer's open file (the last); none when nothing is to be read.
    std::vector<FileSpan> recoveryPieces(LogWriter &writer, const std::string &outputLog);
    // Leaves out of each piece a last line without its newline.
    void dropUnfinishedLines(std::vector<FileSpan> &pieces, LogWriter &writer, const std::string &outputLog);
    void readBack(std::vector<FileSpan> &pieces, Recovery &scan);
    void scanBytes(std::string_view chunk, Recovery &scan);
    // A whole line was read: a seal that closes the open epoch, or a record.
    void endLine(Recovery &scan);
    // The line read is a record of the open epoch.
    void takeRecord(Recovery &scan);
    bool saveState();
    void startEpoch();
    // The open epoch was closed by sealLine (numbered seq): the key is
    // replaced by the next and the next epoch begins.
    void advance(const std::string &sealLine, std::uint64_t seq);
    // The next epoch begins at the end of the writer's open file; true when
    // that is another place than the one recorded.
    bool markStart(LogWriter &writer);
    void log(Logger::Level level, const std::string &message) { logger_.log(level, message); }

    Logger &logger_;
    const std::string directory_;
    const std::string statePath_;
    std::string keyPath_;
    sys::UniqueFd dirFd_;
    sys::UniqueFd wakeFd_;
    const std::chrono::seconds interval_;
    const sys::SteadyTime *time_;
    bool begun_ = false;
    SealState state_;
    std::optional<SealMacBuilder> mac_;
    std::uint64_t records_ = 0;
    // Steady-clock nanoseconds of the deadline; 0 for none.
    std::atomic<std::int64_t> dueAt_{0};
};

}  // namespace vrex
