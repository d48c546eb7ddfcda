// --verify: the event log's files read in the order given (oldest first),
// each plain or gzip-compressed (told by its first two bytes; several gzip
// members one after the other read as one), through the verifier.
#pragma once

#include "verify/log_verifier.h"

#include "sysutil/result.h"
#include "sysutil/unique_fd.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

// Reads up to size bytes into buffer: the count, 0 at the end, -1 with
// errno set on a failure.
using ByteSource = std::function<long(char *buffer, std::size_t size)>;

enum class FeedResult { Done, ReadFailed };

// A file's bytes through read(2), retried on EINTR.
ByteSource fdSource(int fd);

// Says on errFd why the run cannot go on; 2, the exit status for that.
int cannotVerify(int errFd, const std::string &text);

// Opens every file before any is read, so that a name mistyped stops the
// run before it reports half a log; the failure names the file.
sys::Status<> openLogFiles(const std::vector<std::string> &paths, std::vector<sys::UniqueFd> *fds);

// Where a file's bytes go: its (inflated) text piece by piece, and what is
// wrong with the file.
struct ByteSink {
    std::function<void(std::string_view)> feed;
    std::function<void(std::string_view)> problem;
};

// Hands one file's bytes to sink, inflated when they are gzip's, as
// feedLogFile does.
FeedResult feedBytes(const ByteSink &sink, const ByteSource &source);

// Hands one file's bytes to the verifier, inflated when they are gzip's.
// Damaged compressed data is reported to the verifier as a problem of the
// file (the rest of it is not read); a failed read returns ReadFailed with
// errno set.
FeedResult feedLogFile(LogVerifier &verifier, const ByteSource &source);

// The whole run: reads the key file (when keyPath is not empty) and every
// file, writes the reports and the summary to outFd and what keeps it from
// running to errFd. Returns the exit status: 0 all checks out, 1 a problem
// found, 2 cannot run (a file or the key file unreadable, the key file not
// in its form) or nothing to verify (every file in the line format), 3
// nothing wrong but part unsealed or unchecked.
int verifyLogFiles(const std::vector<std::string> &paths, const std::string &keyPath, int outFd, int errFd,
                   VerifyLimits limits = {});

// --verify --keys DIR: the files of a fleet's hosts, in any order, each
// checked with the key in keyDir of the stream its first record names.
// Files are grouped by that stream and, within it, taken in the order of
// their first seq. Writes one line per host and stream first, then each
// one's findings, then the summary. A stream with no key in keyDir is
// unchecked. Exit status as verifyLogFiles; a key directory that cannot be
// read, holds a file that is no key, two keys of one stream, or no key is 2.
int verifyLogFilesWithKeys(const std::vector<std::string> &paths, const std::string &keyDir, int outFd, int errFd,
                           VerifyLimits limits = {});

}  // namespace vrex
