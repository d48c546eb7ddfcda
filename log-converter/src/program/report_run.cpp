#include "program/report_run.h"

#include "base/sys_util.h"
#include "program/batch.h"
#include "report/report_reader.h"
#include "report/report_render.h"
#include "verify/verify_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace vrex {

namespace {

// Inputs above this size show their progress on a terminal.
constexpr std::uint64_t kProgressFrom = 100ull << 20;

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Draws "NN% of M MiB" on a terminal, as the percentage changes.
class Progress {
public:
    Progress(int fd, std::uint64_t total) : fd_(fd), total_(total), shown_(total >= kProgressFrom && ::isatty(fd)) {}
    void add(std::uint64_t bytes) {
        done_ += bytes;
        if (!shown_)
            return;
        const int percent = static_cast<int>(done_ * 100 / total_);
        if (percent == percent_)
            return;
        percent_ = percent;
        char line[96];
        std::snprintf(line, sizeof line, "\rvrex-log-converter: report: %3d%% of %llu MiB", percent,
                      static_cast<unsigned long long>(total_ >> 20));
        writeAll(fd_, line);
    }
    ~Progress() {
        if (shown_)
            writeAll(fd_, "\n");
    }

private:
    int fd_;
    std::uint64_t total_, done_ = 0;
    bool shown_;
    int percent_ = -1;
};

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
        writeAll(errFd, "vrex-log-converter: " + text + "\n");
        return 1;
    };
    const std::vector<std::string> paths = request.files.empty() ? rotatedFiles(config.outputLog) : request.files;
    if (paths.empty())
        return fail("no event log to report on: " + config.outputLog + " does not exist");
    // Every file opens before any is read: a name mistyped stops the run
    // before it reports on half a log.
    struct Input {
        UniqueFd fd;
        std::int64_t modified = 0;
    };
    std::vector<Input> inputs;
    std::uint64_t total = 0;
    for (const std::string &path : paths) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0)
            return fail("cannot open " + path + ": " + errorText(errno));
        total += static_cast<std::uint64_t>(st.st_size);
        inputs.push_back({std::move(fd), static_cast<std::int64_t>(st.st_mtime)});
    }
    // The output is opened before the reading, so that a refused one costs
    // no pass over the log.
    UniqueFd opened;
    int outFd = STDOUT_FILENO;
    if (!request.output.empty() && request.output != "-" && request.output != "/dev/stdout") {
        std::string refusal, error;
        opened = openCheckedOutput(request.output, true, &refusal, &error);
        if (!opened)
            return fail(refusal.empty() ? "cannot open output " + request.output + ": " + error
                                        : "refusing output " + request.output + ": " + refusal);
        outFd = opened.get();
    }

    ReportTally tally(request.options);
    ReportReader reader(tally);
    {
        Progress progress(errFd, total);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            reader.beginFile(inputs[i].modified);
            const int fd = inputs[i].fd.get();
            const FeedResult result = feedBytes(
                {[&reader](std::string_view bytes) { reader.feed(bytes); },
                 [&](std::string_view problem) {
                     writeAll(errFd, "vrex-log-converter: " + paths[i] + ": " + std::string(problem) + "\n");
                 }},
                [fd, &progress](char *buffer, std::size_t size) -> long {
                    for (;;) {
                        const ssize_t n = ::read(fd, buffer, size);
                        if (n > 0)
                            progress.add(static_cast<std::uint64_t>(n));
                        if (n >= 0 || errno != EINTR)
                            return static_cast<long>(n);
                    }
                });
            if (result == FeedResult::ReadFailed)
                return fail("cannot read " + paths[i] + ": " + errorText(errno));
            reader.endFile();
            inputs[i].fd.reset();
        }
    }
    const std::string report = request.format == ReportFormat::Json   ? renderJson(tally)
                               : request.format == ReportFormat::Html ? renderHtml(tally)
                                                                      : renderText(tally);
    if (!writeAll(outFd, report))
        return fail("cannot write the report: " + errorText(errno));
    return 0;
}

}  // namespace vrex
