// Batch reading: lines cut by the read chunks, huge lines, a last line without
// newline, and the counts of the summary, on one thread and on two.
#include "audit_lines.h"
#include "program/batch.h"
#include "files.h"
#include "log_fixture.h"
#include "sysutil/unique_fd.h"
#include "write/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace vrex::testing {
namespace {

std::string record(const std::string &id, const std::string &pad = "") { return avcLine(id, "write", "\"/p\"" + pad); }

std::string rendered(const std::string &id) { return eventLine(id, "filectl", "/p") + "\n"; }

class BatchTest : public LoggedTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override { logger_.setDebugMode(false); }
    // Runs the input text through convertStream into a fresh output file.
    bool run(const std::string &text, BatchCounts &counts, std::string &output) {
        std::string in = dir_.file("in.log");
        std::string out = dir_.file("out" + std::to_string(++runs_) + ".log");
        writeFile(in, text);
        int fd = open(in.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        bool ok;
        {
            LogWriter writer(logger_, out, false);
            std::string error;
            ok = convertStream(logger_, converter_, fd, in, writer, counts, &error, GetParam());
        }
        close(fd);
        output = readFile(out);
        return ok;
    }
    // An id no other run uses, so that no line is a repeat of an earlier test's.
    std::string id(int n) { return "b" + std::to_string(runs_) + "_" + std::to_string(n) + "_" + tag_; }
    std::string tag_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int runs_ = 0;
    LogConverter converter_{logger_};
};

TEST_P(BatchTest, LinesAcrossReadChunksAreWhole) {
    // About 12 MiB of lines of varying length, so that several chunk borders
    // fall inside lines.
    std::string text, expected;
    uint64_t containers = 0, others = 0;
    for (int n = 0; text.size() < (12u << 20); ++n) {
        if (n % 3 == 0) {
            text += "type=SYSCALL msg=audit(1796638780.5:9): arch=c000003e " + std::string(n % 1500, 's') + "\n";
            ++others;
        } else {
            std::string i = id(n);
            text += record(i, std::string(n % 700, ' ')) + "\n";
            expected += rendered(i);
            ++containers;
        }
    }
    BatchCounts counts;
    std::string output;
    ASSERT_TRUE(run(text, counts, output));
    EXPECT_EQ(counts.linesRead, containers + others);
    EXPECT_EQ(counts.eventsWritten, containers);
    EXPECT_EQ(counts.skipped, others);
    EXPECT_EQ(counts.duplicates, 0u);
    EXPECT_TRUE(output == expected) << "output differs (" << output.size() << " vs " << expected.size() << " bytes)";
}

// A record padded to exactly length bytes.
std::string recordOfLength(const std::string &id, std::size_t length) {
    std::string line = record(id, " junk=");
    return record(id, " junk=" + std::string(length - line.size(), 'j'));
}

TEST_P(BatchTest, HugeEmptyAndUnterminatedLines) {
    std::string a = id(1), b = id(2), c = id(3), d = id(4), e = id(5);
    std::string text = "\n\n" + recordOfLength(a, kLineLimit) + "\n" +  // at the daemon's limit
                       recordOfLength(e, kLineLimit + 1) + "\n" +       // one byte over it
                       std::string(17 << 20, 'z') + "\n" +              // over the limit
                       record(b) + "\n" + record(b) + "\n" +            // a repeat
                       std::string(40 << 20, 'q') + "\n" +              // far over the limit
                       record(c) + "\n" + record(d);                    // no final newline
    BatchCounts counts;
    std::string output;
    ASSERT_TRUE(run(text, counts, output));
    EXPECT_EQ(output, rendered(a) + rendered(b) + rendered(c) + rendered(d));
    EXPECT_EQ(counts.linesRead, 10u);
    EXPECT_EQ(counts.eventsWritten, 4u);
    EXPECT_EQ(counts.duplicates, 1u);
    EXPECT_EQ(counts.skipped, 5u);  // two empty, three overlong
    // The daemon's warning, once per dropped line, naming the input.
    const std::string warning = "[WARN] Dropping a line longer than 10485760 bytes in " + dir_.file("in.log") + "\n";
    std::string log = logText();
    std::size_t warnings = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 3u) << log.substr(0, 2000);
}

TEST_P(BatchTest, OverlongLastLineAndEmptyInput) {
    BatchCounts counts;
    std::string output;
    ASSERT_TRUE(run(std::string(20 << 20, 'x'), counts, output));
    EXPECT_EQ(counts.linesRead, 1u);
    EXPECT_EQ(counts.skipped, 1u);
    BatchCounts none;
    ASSERT_TRUE(run("", none, output));
    EXPECT_EQ(none.linesRead, 0u);
    EXPECT_EQ(output, "");
    // An unterminated last record one byte over the limit is dropped, one
    // at the limit converted.
    BatchCounts over;
    ASSERT_TRUE(run(recordOfLength(id(1), kLineLimit + 1), over, output));
    EXPECT_EQ(output, "");
    EXPECT_EQ(over.linesRead, 1u);
    EXPECT_EQ(over.skipped, 1u);
    BatchCounts at;
    std::string a = id(2);
    ASSERT_TRUE(run(recordOfLength(a, kLineLimit), at, output));
    EXPECT_EQ(output, rendered(a));
    EXPECT_EQ(at.eventsWritten, 1u);
}

TEST_P(BatchTest, WriteFailureStopsWithTheReason) {
    writeFile(dir_.file("in.log"), record(id(1)) + "\n");
    int fd = open(dir_.file("in.log").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    CaptureOutput quiet;
    LogWriter writer(logger_, kFullDevice, false);
    BatchCounts counts;
    std::string error;
    EXPECT_FALSE(convertStream(logger_, converter_, fd, dir_.file("in.log"), writer, counts, &error, GetParam()));
    close(fd);
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
}

TEST_P(BatchTest, WriteCutShortStopsAtTheFailingLine) {
    std::string text;
    for (int n = 0; n < 30000; ++n)
        text += record(id(n)) + "\n";
    writeFile(dir_.file("in.log"), text);
    int fd = open(dir_.file("in.log").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    BatchCounts counts;
    std::string error;
    {
        CaptureOutput quiet;
        FileSizeLimit limit(100 << 10);
        LogWriter writer(logger_, dir_.file("out.log"), false);
        EXPECT_FALSE(convertStream(logger_, converter_, fd, dir_.file("in.log"), writer, counts, &error, GetParam()));
    }
    close(fd);
    EXPECT_EQ(error, "cannot write " + dir_.file("out.log") + ": File too large");
    std::string output = readFile(dir_.file("out.log"));
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), '\n') << "part of a line left in the output";
    EXPECT_LE(output.size(), 100u << 10);
    // The summary counts the events that are in the file, not those handed
    // to the writer; nothing after the failing line was read.
    const auto inFile = static_cast<uint64_t>(std::count(output.begin(), output.end(), '\n'));
    EXPECT_EQ(counts.eventsWritten, inFile);
    EXPECT_GE(counts.linesRead, counts.eventsWritten + 1);
    EXPECT_LT(counts.linesRead, 30000u);
}

INSTANTIATE_TEST_SUITE_P(Threads, BatchTest, ::testing::Values(1u, 2u));

// One conversion of a file: what it wrote, its counts and status, and the
// entries it logged (without their times).
struct Conversion {
    std::string output;
    std::string counts;
    std::string entries;
};

class BothWaysTest : public LoggedTest {
protected:
    void SetUp() override { logger_.setDebugMode(false); }
    Conversion convert(const std::string &in, unsigned threads, OutputFormat format, rlim_t outputLimit) {
        const std::string out = dir_.file("out" + std::to_string(++runs_) + ".log");
        const std::size_t logged = logText().size();
        LogConverter converter(logger_);
        converter.setOutputFormat(format, "host");
        BatchCounts counts;
        std::string error;
        bool ok;
        {
            CaptureOutput quiet;
            FileSizeLimit limit(outputLimit);
            LogWriter writer(logger_, out, false);
            sys::UniqueFd fd(open(in.c_str(), O_RDONLY));
            ok = convertStream(logger_, converter, fd.get(), in, writer, counts, &error, threads);
        }
        Conversion c;
        // Each run is a stream of its own: its id aside, the records are the same.
        c.output = std::regex_replace(readFile(out), std::regex("\"stream\":\"[^\"]*\""), "");
        c.counts = std::to_string(ok) + " " + error + " " + std::to_string(counts.linesRead) + " " +
                   std::to_string(counts.eventsWritten) + " " + std::to_string(counts.duplicates) + " " +
                   std::to_string(counts.skipped) + " " + std::to_string(counts.repeatsRecords);
        for (uint64_t n : counts.byReason)
            c.counts += " " + std::to_string(n);
        c.counts = std::regex_replace(c.counts, std::regex("out[0-9]+\\.log"), "out.log");
        std::string log = logText().substr(logged);
        c.entries = std::regex_replace(log, std::regex("^\\[[^\\]]*\\] ", std::regex::multiline), "");
        c.entries = std::regex_replace(c.entries, std::regex("out[0-9]+\\.log"), "out.log");
        return c;
    }
    int runs_ = 0;
};

// Hostile records of every kind the parsing warns about, more of each than
// the warnings' limit lets through, among repeats, new events, other records
// and over-long lines, over many batches; converted on one thread and on
// two, whole and with the output's disk filling up part way: the same
// events, counts and diagnostic entries, in the same order.
TEST_F(BothWaysTest, HostileInputGivesTheOneThreadResultOnTwo) {
    std::string text;
    for (int n = 0; n < 30000; ++n) {
        const std::string id = "c" + std::to_string(n % 37);
        switch (n % 11) {
        case 0:
            text += avcLine(id, "write", "\"/p" + std::to_string(n) + "\"") + "\n";
            break;
        case 1:
            text += avcLine(id, "write", "\"/p\"") + "\n";
            break;  // repeats
        case 2:
            text += avcLine(id, "write", "\"/p\"") + " container_id=other\n";
            break;
        case 3:
            text += avcLine(std::string(4097, 'i'), "exec") + "\n";
            break;
        case 4:
            text += avcLine(id, "write", "\"/" + std::string(4097, 'p') + "\"") + "\n";
            break;
        case 5:
            text += avcLine(id, "write", "\"/q\"", "granted\x1b[2J") + "\r\n";
            break;
        case 6:
            text += netLine(id, "\"/bin/nc" + std::to_string(n % 500) + "\"") + "\r\n";
            break;
        case 7:
            text += "type=SYSCALL msg=audit(1796638780.5:9): arch=c000003e\n\n";
            break;
        case 8:
            text += avcLine(id, "open") + "\n" + avcLine(id, "write", "\"/t\"", "denied", "abc") + "\n";
            break;
        case 9:
            // Lines over the limit, and lines longer than a batch of lines.
            if (n % 10000 == 9)
                text += avcLine(id, "write", "\"/" + std::string(kLineLimit, 'x') + "\"") + "\n";
            else if (n % 1000 == 9)
                text += avcLine(id, "write", "\"/" + std::to_string(n) + std::string(n << 7, 'y') + "\"") + "\n";
            break;
        default:
            text += avcLine(id, "exec", "\"/bin/" + std::to_string(n % 3000) + "\"", "detect") + "\n";
        }
    }
    text += avcLine("last", "write", "\"/end\"");  // no newline
    const std::string in = dir_.file("hostile.log");
    writeFile(in, text);
    for (OutputFormat format : {OutputFormat::Line, OutputFormat::Json}) {
        for (rlim_t limit : {RLIM_INFINITY, rlim_t(300) << 10}) {
            SCOPED_TRACE(std::string(format == OutputFormat::Json ? "json" : "line") + " limit " +
                         std::to_string(limit));
            const Conversion one = convert(in, 1, format, limit);
            const Conversion two = convert(in, 2, format, limit);
            EXPECT_EQ(one.counts, two.counts);
            EXPECT_TRUE(one.output == two.output) << one.output.size() << " vs " << two.output.size() << " bytes";
            EXPECT_EQ(one.entries, two.entries);
            EXPECT_NE(one.entries.find("[WARN] Skipping a record with more than one container_id"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vrex::testing
