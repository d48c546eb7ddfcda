#include "program/report_run.h"

#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"
#include "program/batch.h"
#include "program/report_read.h"
#include "report/report_render.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace vrex {

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The file named by --output, opened before the reading so that a refused
// one costs no pass over the log; an invalid descriptor for standard output.
sys::Result<sys::UniqueFd> openReportOutput(const std::string &output) {
    if (output.empty() || output == "-" || output == "/dev/stdout")
        return sys::UniqueFd();
    std::string refusal, error;
    sys::UniqueFd opened = openCheckedOutput(output, true, &refusal, &error);
    if (!opened)
        return sys::Failure(refusal.empty() ? "cannot open output " + output + ": " + error
                                            : "refusing output " + output + ": " + refusal);
    return opened;
}

std::string renderReport(const ReportTally &tally, ReportFormat format) {
    switch (format) {
    case ReportFormat::Json:
        return renderJson(tally);
    case ReportFormat::Html:
        return renderHtml(tally);
    case ReportFormat::Text:
        break;
    }
    return renderText(tally);
}

// Each container (host) asked for that no record named, on its own line;
// the run fails (1) when none of the containers, or none of the hosts, was
// found.
int reportUnmatched(const ReportTally &tally, const ReportOptions &options, int errFd) {
    const auto unmatched = [&](const std::vector<std::string> &asked, const char *what, auto matched) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (matched(i))
                continue;
            ++n;
            std::string line = std::string("vrex-log-converter: no ") + what + " matched ";
            appendTextValue(&line, asked[i]);
            sys::writeAll(errFd, line + "\n");
        }
        return !asked.empty() && n == asked.size();
    };
    const bool noContainer =
        unmatched(options.containers, "container", [&](std::size_t i) { return tally.containerMatched(i); });
    const bool noHost = unmatched(options.hosts, "host", [&](std::size_t i) { return tally.hostMatched(i); });
    return noContainer || noHost ? 1 : 0;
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

namespace {

// A report builds tens of MiB of tables in small pieces, and the first
// touch of each page is a fault: 11,000 of them on six hosts' logs. The
// heap is set to give its memory from one region made ahead, which the
// kernel may back with 2 MiB pages (transparent huge pages, on request): a
// fault there maps 512 pages at once. Where the kernel gives none, nothing
// changes but the heap's settings. Pages not touched cost nothing.
void heapOnLargePages() {
    // kBlock: the largest block the heap may be asked to give (glibc's
    // most); the blocks larger are mapped on their own.
    constexpr std::size_t kBlock = 32u << 20, kPad = 64u << 20, kLargePage = 2u << 20;
    // The heap grown by kPad past each block it grows for, blocks up to
    // kBlock from it, and freed memory kept there for what comes after.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kBlock));
    mallopt(M_TOP_PAD, static_cast<int>(kPad));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kPad));
    char *block = static_cast<char *>(std::malloc(kBlock / 2));
    if (!block)
        return;
    const auto at = reinterpret_cast<std::uintptr_t>(block), end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::uintptr_t from = (at + kLargePage - 1) & ~(kLargePage - 1), to = end & ~(kLargePage - 1);
    if (end != static_cast<std::uintptr_t>(-1) && to > from)
        ::madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    std::free(block);
}

}  // namespace

int runReport(const Config &config, const ReportRequest &request, int errFd) {
    const auto fail = [errFd](const std::string &text) {
        sys::writeAll(errFd, "vrex-log-converter: " + text + "\n");
        return 1;
    };
    std::vector<std::string> paths = request.files.empty() ? rotatedFiles(config.outputLog) : request.files;
    if (paths.empty())
        return fail("no event log to report on: " + config.outputLog + " does not exist");
    // Every file opens before any is read: a name mistyped stops the run
    // before it reports on half a log.
    sys::Result<ReportInputs> inputs = openReportInputs(std::move(paths));
    if (!inputs)
        return fail(inputs.error().message());
    const sys::Result<sys::UniqueFd> output = openReportOutput(request.output);
    if (!output)
        return fail(output.error().message());
    const int outFd = *output ? output->get() : STDOUT_FILENO;
    heapOnLargePages();
    sys::Result<std::unique_ptr<ReportTally>> tally = tallyReport(*inputs, request.options, request.threads, errFd);
    if (!tally)
        return fail(tally.error().message());
    // The tally is left to the process's exit, which takes its pages back
    // at once: freeing its many small blocks one by one cost as much as a
    // third of rendering the report. A pointer held to the end keeps it
    // reachable (no leak to a checker); a later run frees the one before.
    static ReportTally *kept = nullptr;
    delete std::exchange(kept, tally->release());
    const std::string report = renderReport(*kept, request.format);
    if (sys::writeAll(outFd, report) != 0)
        return fail("cannot write the report: " + sys::errorText(errno));
    return reportUnmatched(*kept, request.options, errFd);
}

}  // namespace vrex
