// The output writer on real files: appending, truncation, rotation, removal,
// missing directories and write errors.
#include "files.h"
#include "log_fixture.h"
#include "write/log_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace vrex::testing {
namespace {

// Runs LogWriter against real files in a temporary directory and checks both the file contents and
// the logged text after each step. Each test builds a writer on out(), drives writeLine, flush,
// openFile or closeFile, and compares readFile and logText with the expected results. The writer
// watches its path between writes: it reopens after truncation or rotation, recreates a removed
// file, and keeps failing while the directory is missing. Writers built with false as the third
// argument hold lines until flush or close. FileSizeLimit forces short writes, so a line cut short
// can be checked to be finished rather than cut back.
class WriterTest : public LoggedTest {
protected:
    std::string out() const { return dir_.file("events.log"); }
};

TEST_F(WriterTest, AppendsToWhatTheFileHolds) {
    writeFile(out(), "old\n");
    LogWriter writer(logger_, out());
    EXPECT_TRUE(writer.writeLine("one"));
    EXPECT_TRUE(writer.writeLine(""));  // not written, still a success
    EXPECT_TRUE(writer.writeLine("two"));
    EXPECT_EQ(readFile(out()), "old\none\ntwo\n");
    EXPECT_NE(logText().find("[INFO] Opened output file: " + out() + " (mode: a)\n"), std::string::npos);
}

TEST_F(WriterTest, TruncatedFileIsReopenedAndWrittenAtItsNewEnd) {
    LogWriter writer(logger_, out());
    ASSERT_TRUE(writer.writeLine("first"));
    ASSERT_TRUE(writer.writeLine("second"));
    // The writer left the file at 13 bytes ("first\n" is 6, "second\n" is 7), so the next write
    // sees 0 < 13 and reopens.
    ASSERT_EQ(truncate(out().c_str(), 0), 0);
    EXPECT_TRUE(writer.writeLine("third"));
    EXPECT_EQ(readFile(out()), "third\n");
    EXPECT_NE(logText().find("[WARN] Output file " + out() +
                             " is 0 bytes, shorter than the 13 it was left at: it was cut back"),
              std::string::npos);
    EXPECT_NE(logText().find("[INFO] Output file truncated, reopening...\n"), std::string::npos);
    EXPECT_EQ(writer.truncations(), 1u);
    // Growth by somebody else is not a truncation.
    std::string log = logText();
    writeFile(dir_.file("tmp"), "");
    {
        FILE *f = fopen(out().c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs("foreign\n", f);
        fclose(f);
    }
    EXPECT_TRUE(writer.writeLine("fourth"));
    EXPECT_EQ(readFile(out()), "third\nforeign\nfourth\n");
    // The search starts past the earlier log so the first reopening message is not counted again;
    // a file longer than expected causes no reopen.
    EXPECT_EQ(logText().find("reopening", log.size()), std::string::npos);
    EXPECT_EQ(writer.truncations(), 1u);
}

TEST_F(WriterTest, RotatedFileIsFollowedAndItsContentKept) {
    LogWriter writer(logger_, out());
    ASSERT_TRUE(writer.writeLine("before"));
    // The old file keeps its content under the new name; the writer notices that the path now
    // names another file and appends to it.
    ASSERT_EQ(rename(out().c_str(), dir_.file("events.log.1").c_str()), 0);
    writeFile(out(), "already here\n");
    EXPECT_TRUE(writer.writeLine("after"));
    EXPECT_EQ(readFile(dir_.file("events.log.1")), "before\n");
    EXPECT_EQ(readFile(out()), "already here\nafter\n");
    std::string log = logText();
    EXPECT_NE(log.find("[INFO] Output file rotated, reopening...\n"), std::string::npos);
    EXPECT_NE(log.find("(mode: a)", log.find("rotated")), std::string::npos);
}

TEST_F(WriterTest, RemovedFileIsRecreatedAfterAPause) {
    LogWriter writer(logger_, out());
    ASSERT_TRUE(writer.writeLine("one"));
    ASSERT_EQ(unlink(out().c_str()), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(writer.writeLine("two"));
    auto waited = std::chrono::steady_clock::now() - start;
    // A removed file is recreated only after a pause; 95 ms is the lower bound the test allows.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_EQ(readFile(out()), "two\n");
}

TEST_F(WriterTest, MissingDirectoryFailsEveryWrite) {
    std::string path = dir_.file("no-such-dir") + "/events.log";
    CaptureOutput cap;
    LogWriter writer(logger_, path);
    EXPECT_FALSE(writer.isOpen());
    EXPECT_FALSE(writer.writeLine("a"));
    EXPECT_FALSE(writer.writeLine("b"));
    EXPECT_EQ(writer.lastError(), "No such file or directory");
    std::string expected = "[ERROR] Failed to open output file: " + path + " - No such file or directory\n";
    std::string log = logText();
    size_t count = 0;
    // The search resumes one byte past each match, so every occurrence is counted.
    for (size_t at = log.find(expected); at != std::string::npos; at = log.find(expected, at + 1))
        ++count;
    EXPECT_EQ(count, 3u);  // construction, then one reopen per write
    EXPECT_NE(cap.err().find(expected), std::string::npos);
    // Failed opens never create the missing directory.
    EXPECT_FALSE(fileExists(path));
}

TEST_F(WriterTest, WriteErrorIsReportedWithTheSystemMessage) {
    CaptureOutput cap;
    // Opening kFullDevice succeeds; only the write fails, with the system's message.
    LogWriter writer(logger_, kFullDevice);
    ASSERT_TRUE(writer.isOpen());
    EXPECT_FALSE(writer.writeLine("lost"));
    EXPECT_EQ(writer.lastError(), "No space left on device");
    EXPECT_NE(logText().find("[ERROR] Failed to write to file: No space left on device\n"), std::string::npos);
}

TEST_F(WriterTest, OpenWithoutAppendTruncates) {
    writeFile(out(), "old\n");
    LogWriter writer(logger_, out());
    ASSERT_TRUE(writer.openFile(false));
    EXPECT_EQ(readFile(out()), "");
    EXPECT_NE(logText().find("(mode: w)\n"), std::string::npos);
    EXPECT_TRUE(writer.writeLine("new"));
    EXPECT_EQ(readFile(out()), "new\n");
}

TEST_F(WriterTest, UncheckedWriterHoldsLinesUntilFlush) {
    writeFile(out(), "old\n");
    LogWriter writer(logger_, out(), false);
    ASSERT_TRUE(writer.writeLine("one"));
    ASSERT_TRUE(writer.writeLine("two"));
    EXPECT_EQ(readFile(out()), "old\n");
    EXPECT_TRUE(writer.flush());
    EXPECT_EQ(readFile(out()), "old\none\ntwo\n");
    writer.writeLine("three");
    writer.closeFile();
    EXPECT_EQ(readFile(out()), "old\none\ntwo\nthree\n");
    EXPECT_FALSE(writer.writeLine("closed"));  // no per-line check: a closed writer stays closed

    CaptureOutput cap;
    LogWriter full(logger_, kFullDevice, false);
    // The line is only buffered, so the device error shows up at flush.
    EXPECT_TRUE(full.writeLine("buffered"));
    EXPECT_FALSE(full.flush());
    EXPECT_EQ(full.lastError(), "No space left on device");
}

// A line cut short by a full disk stays in the file, which never shrinks
// under a reader following it; no other line is written before it is
// finished, and it is finished when it is written again.
TEST_F(WriterTest, AWriteCutShortIsFinishedNotCutBack) {
    const std::string before = std::string(90, 'x') + "\n";
    const std::string cut(20, 'a');
    writeFile(out(), before);
    {
        LogWriter writer(logger_, out());
        {
            // The file already holds 91 bytes, so under a 100-byte limit only 9 of the 20 'a'
            // characters land.
            FileSizeLimit limit(100);
            EXPECT_FALSE(writer.writeLine(cut));
            EXPECT_EQ(readFile(out()), before + cut.substr(0, 9));
            EXPECT_TRUE(writer.owesLine());
            // While the cut line is owed, any other line is refused, and the same line still fails
            // as long as the limit holds.
            EXPECT_FALSE(writer.writeLine("other"));
            EXPECT_FALSE(writer.writeLine(cut));
        }
        std::uint64_t device = 0, inode = 0, size = 0;
        ASSERT_TRUE(writer.currentFile(&device, &inode, &size));
        // The size reported is 91, the end of the whole lines, not the 100 bytes actually in the
        // file.
        EXPECT_EQ(size, before.size()) << "the end of the whole lines";
        EXPECT_TRUE(writer.writeLine(cut));
        EXPECT_FALSE(writer.owesLine());
        EXPECT_TRUE(writer.writeLine("next"));
    }
    // The 9 bytes already written are completed by the other 11 and a newline, not written twice.
    EXPECT_EQ(readFile(out()), before + cut + "\nnext\n");

    // The start of a line a previous run left is finished by the same line,
    // and cut back (with a warning) before any other.
    for (const bool same : {true, false}) {
        writeFile(out(), before + "partial li");
        LogWriter writer(logger_, out());
        std::uint64_t device = 0, inode = 0, size = 0;
        ASSERT_TRUE(writer.currentFile(&device, &inode, &size));
        // The bytes past offset 91 are "partial li", which "another line" does not start with, so
        // it is not adopted.
        EXPECT_FALSE(writer.adoptUnfinished(device, inode, before.size(), "another line"));
        ASSERT_TRUE(writer.adoptUnfinished(device, inode, before.size(), "partial line"));
        // After adoption, a different line first cuts the file back to 91 bytes and is then
        // written there.
        EXPECT_TRUE(writer.writeLine(same ? "partial line" : "other"));
        EXPECT_EQ(readFile(out()), before + (same ? "partial line\n" : "other\n"));
    }
    writeFile(out(), before + cut + "\nnext\n");

    // Batch writer: lines that reached the file whole stay, the cut one goes.
    const std::string line(99, 'b');
    // 91 bytes of x line, 20 'a' plus its newline, and 5 for "next\n": 117 bytes.
    const std::size_t kept = before.size() + cut.size() + 1 + 5;
    {
        LogWriter batch(logger_, out(), false);
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE(batch.writeLine(line));
        // The limit leaves 1050 bytes: ten whole 100-byte lines and 50 bytes of the eleventh,
        // which the flush must remove.
        FileSizeLimit limit(kept + 1050);
        EXPECT_FALSE(batch.flush());
    }
    std::string text = readFile(out());
    ASSERT_GE(text.size(), kept);
    std::string added = text.substr(kept);
    // Only whole 100-byte lines may remain after the kept prefix, at most ten of them.
    EXPECT_EQ(added.size() % 100, 0u) << added.size();
    EXPECT_LE(added.size(), 1050u);
    for (size_t at = 0; at < added.size(); at += 100)
        EXPECT_EQ(added.substr(at, 100), line + "\n");
}

}  // namespace
}  // namespace vrex::testing
