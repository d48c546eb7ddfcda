// Batch mode: converts a whole audit log, from its start, into the event log.
#pragma once

#include "convert/log_converter.h"
#include "sysutil/unique_fd.h"

#include <cstdint>
#include <string>

namespace vrex {

struct Config;
class Logger;
class LogWriter;

struct BatchCounts {
    uint64_t linesRead = 0;
    uint64_t eventsWritten = 0;  // event lines that reached the output whole
    uint64_t duplicates = 0;
    uint64_t skipped = 0;  // lines that are not container events, cannot be parsed, or are too long
    // The container records among them, by reason.
    uint64_t byReason[kSkipReasons] = {};
    // Repeats records written (the JSON format).
    uint64_t repeatsRecords = 0;
};

// Reads fd to its end, line by line (a last line without a newline included),
// through the converter into the writer, then (in the JSON format) a
// repeats record per container that had repeats. Lines longer than the daemon's limit
// are skipped with its warning (to logger), which names inputName. False on a
// read or write failure, with the reason in *error; counts hold what was done
// until then. With threads 2, the lines are cut and parsed on a second
// thread while this one decides repeats, renders and writes: the output,
// the counts and the diagnostic log's entries are those of one thread.
bool convertStream(Logger &logger, LogConverter &converter, int fd, const std::string &inputName, LogWriter &writer,
                   BatchCounts &counts, std::string *error, unsigned threads = 1);

// The threads a conversion uses: requested (1 or 2), or with 0, one.
unsigned convertThreads(unsigned requested);

// Opens an output file named on the command line as --convert --output
// does: a missing file is created (0640), an existing one must be a regular
// file of the running user, not a link, that group and others cannot
// write. With truncate, an accepted file is emptied. An invalid descriptor
// on failure, with *refusal (why the file is not used) or *error (the
// system's message) set.
sys::UniqueFd openCheckedOutput(const std::string &path, bool truncate, std::string *refusal, std::string *error);

// The whole batch run with its messages on standard error, converting as
// config says; returns the exit status (0 done, 1 the input or output could
// not be used). The output is refused when it is the file a running daemon
// writes, and it is opened as the program's own file when it names the
// configured output_log. An output of another name ("-" and "/dev/stdout" aside,
// which are standard output as it is) is refused unless it is new or a
// regular file of the running user, not a link, that no group or other may
// write. threads as convertThreads takes it.
int runBatch(Logger &logger, const Config &config, const std::string &inputPath, const std::string &outputPath,
             unsigned threads = 0);

}  // namespace vrex
