// LogReader on temporary files, with each backend: where it starts, what it
// delivers, and how it behaves across truncation, rotation and restarts.
#include "files.h"
#include "reader_fixture.h"
#include "sysutil/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The follower's reads pass through here, so that a test can put a write at
// the exact moment a read has found the end of the file.
namespace {
// Set by a test to ask pread for a single append; exchange(false) in pread disarms it, so only one
// end-of-file read triggers a write.
std::atomic<bool> g_appendAtEndArmed{false};
std::string g_appendAtEndPath;
std::string g_appendAtEndText;
}  // namespace

// Because this is defined with C linkage in the test binary, the follower's calls to pread land
// here and not in the C library.
extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    // Going straight to the system call keeps this function from calling itself.
    ssize_t n = ::syscall(SYS_pread64, fd, buf, count, offset);
    // n == 0 means the read hit the end of the file; the text is appended only after that, so the
    // follower's own read has already seen the old end.
    if (n == 0 && g_appendAtEndArmed.exchange(false)) {
        int out = ::open(g_appendAtEndPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out >= 0) {
            (void)!::write(out, g_appendAtEndText.data(), g_appendAtEndText.size());
            ::close(out);
        }
    }
    // The follower still gets the 0 it read, so it has to notice the appended text by itself.
    return n;
}

namespace vrex {
namespace {

// Without a position file the follower starts at the current end, so the two old lines are never
// delivered.
TEST_P(ReaderTest, StartsAtTheEndAndDeliversEachAppendedLineOnce) {
    appendText(path_, "old 1\nold 2\n");
    auto reader = startReader();
    appendText(path_, "new 1\n");
    appendText(path_, "new 2\nnew 3\n");
    EXPECT_EQ(got_.waitFor(3), (Lines{"new 1", "new 2", "new 3"}));
    settle();
    // The count is checked again after settling to show that nothing arrives twice.
    EXPECT_EQ(got_.lines().size(), 3u);
    EXPECT_EQ(reader->stats().linesRead, 3u);
}

// The follower starts inside "half of a li"; the "ne" that ends it is part of that skipped line.
TEST_P(ReaderTest, StartingInsideALineSkipsItsRest) {
    appendText(path_, "whole\nhalf of a li");
    auto reader = startReader();
    appendText(path_, "ne\nnext\n");
    EXPECT_EQ(got_.waitFor(1), (Lines{"next"}));
}

TEST_P(ReaderTest, RestartWhileInsideTheSkippedLineDoesNotDeliverItsRest) {
    appendText(path_, "whole\nhalf of a li");
    LogReader::Options options;
    options.positionFile = positionPath_;
    // The first run saves an offset that lies inside the unfinished line, and the second run
    // resumes from it.
    startReader(options)->stop();  // saves where it started: inside the line
    auto reader = startReader(options);
    appendText(path_, "ne\nnext\n");
    EXPECT_EQ(got_.waitFor(1), (Lines{"next"}));
    settle();
    EXPECT_EQ(got_.lines(), (Lines{"next"}));
}

// The hook fires on the first end-of-file read after "trigger", so "second" is written just after
// the follower found the end, and it must still arrive within 2 s.
TEST_P(ReaderTest, WriteRightAfterTheLastReadFoundTheEndIsDelivered) {
    appendText(path_, "");
    auto reader = startReader();
    appendText(path_, "first\n");
    got_.waitFor(1);
    settle();
    g_appendAtEndPath = path_;
    g_appendAtEndText = "second\n";
    g_appendAtEndArmed = true;
    appendText(path_, "trigger\n");
    EXPECT_EQ(got_.waitFor(3, 2000ms), (Lines{"first", "trigger", "second"}));
    // The flag is already cleared, which proves the hook did fire and the race was really
    // exercised.
    EXPECT_FALSE(g_appendAtEndArmed.exchange(false));
}

TEST_P(ReaderTest, UnterminatedTailWaitsForItsNewline) {
    appendText(path_, "");
    auto reader = startReader();
    appendText(path_, "first part");
    // settle gives the follower time to read the partial line; it must hold it rather than deliver
    // it.
    settle();
    appendText(path_, ", second part");
    settle();
    EXPECT_TRUE(got_.lines().empty()) << "a line was delivered before its newline";
    appendText(path_, ", end\n");
    EXPECT_EQ(got_.waitFor(1), (Lines{"first part, second part, end"}));
}

// A file that appears later is read from offset 0, unlike a file present at start.
TEST_P(ReaderTest, MissingFileIsAwaitedAndReadFromItsBeginning) {
    auto reader = startReader();
    EXPECT_TRUE(diagnosed(LogReader::Level::Info, "Waiting for"));
    std::string staged = dir_.file("staged");
    appendText(staged, "a\nb\n");
    ASSERT_EQ(::rename(staged.c_str(), path_.c_str()), 0);
    EXPECT_EQ(got_.waitFor(2), (Lines{"a", "b"}));
    appendText(path_, "c\n");
    EXPECT_EQ(got_.waitFor(3), (Lines{"a", "b", "c"}));
}

TEST_P(ReaderTest, TruncationRestartsFromOffsetZero) {
    appendText(path_, "before start\n");
    auto reader = startReader();
    appendText(path_, "a\nb\n");
    got_.waitFor(2);
    // Truncated to 0 below the follower's offset, so reading begins again at 0 and "c" is
    // delivered.
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    settle();
    appendText(path_, "c\n");
    EXPECT_EQ(got_.waitFor(3), (Lines{"a", "b", "c"}));
    EXPECT_EQ(reader->stats().truncations, 1u);
}

TEST_P(ReaderTest, RotatedFileIsFinishedBeforeTheNewOne) {
    // The test keeps its own descriptor on the first file so it can write to it after it is
    // renamed away.
    int old = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(old, 0);
    auto reader = startReader();
    writeAllTo(old, "old 1\n");
    got_.waitFor(1);
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    writeAllTo(old, "old 2\n");
    appendText(path_, "new 1\n");
    // Gives the follower time to notice the new file before "old 3" is written; it must keep
    // reading the renamed file and deliver "old 3" before "new 1".
    std::this_thread::sleep_for(100ms);
    writeAllTo(old, "old 3\n");  // still written after the new file appeared
    ::close(old);
    EXPECT_EQ(got_.waitFor(4), (Lines{"old 1", "old 2", "old 3", "new 1"}));
    appendText(path_, "new 2\n");
    EXPECT_EQ(got_.waitFor(5).back(), "new 2");
    EXPECT_EQ(reader->stats().rotations, 1u);
}

// After the unlink no path leads to the old file, so "old 2" can only be read through a descriptor
// opened earlier.
TEST_P(ReaderTest, OldFileRemovedRightAfterRenameIsStillDrained) {
    int old = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(old, 0);
    auto reader = startReader();
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    writeAllTo(old, "old 1\n");
    ASSERT_EQ(::unlink((path_ + ".1").c_str()), 0);
    writeAllTo(old, "old 2\n");
    ::close(old);
    appendText(path_, "new 1\n");
    EXPECT_EQ(got_.waitFor(3), (Lines{"old 1", "old 2", "new 1"}));
}

// Four rotations, 40 ms apart, each leaving an empty file at the path; all 12 lines must arrive in
// order within 10 s.
TEST_P(ReaderTest, SeveralQuickRotationsLoseNoFile) {
    appendText(path_, "");
    auto reader = startReader();
    Lines expected;
    for (int file = 0; file < 4; ++file) {
        for (int i = 0; i < 3; ++i) {
            expected.push_back("f" + std::to_string(file) + " l" + std::to_string(i));
            appendText(path_, expected.back() + "\n");
        }
        std::this_thread::sleep_for(40ms);
        ASSERT_EQ(::rename(path_.c_str(), (path_ + "." + std::to_string(file)).c_str()), 0);
        appendText(path_, "");
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(got_.waitFor(expected.size(), 10s), expected);
}

TEST_P(ReaderTest, FileRenamedAwayBeforeTheFollowerLookedIsStillRead) {
    if (GetParam() == LogReader::Backend::Polling)
        GTEST_SKIP() << "only inotify reports where a file was renamed to";
    appendText(path_, "");
    auto reader = startReader();
    appendText(path_, "first 1\n");
    got_.waitFor(1);
    // Rotate twice in a row with no pause: the middle file lives at the
    // path for a moment only, and is written to after its rename.
    std::string staged = dir_.file("staged");
    appendText(staged, "middle 1\n");
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".2").c_str()), 0);
    ASSERT_EQ(::rename(staged.c_str(), path_.c_str()), 0);
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    appendText(path_ + ".1", "middle 2\n");
    appendText(path_, "last 1\n");
    // Every line once, each file's lines in their order. Which of the two
    // newer files is read first, and so how many rotations are counted,
    // depends on when the follower is scheduled between the renames.
    Lines lines = got_.waitFor(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "first 1");
    // at gives a line's index, or lines.size() when it is missing.
    const auto at = [&](const char *line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("middle 1"), at("middle 2"));
    Lines sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Lines{"first 1", "last 1", "middle 1", "middle 2"}));
    EXPECT_GE(reader->stats().rotations, 2u);
}

TEST_P(ReaderTest, SmallReadsStillYieldWholeLines) {
    // Reads of 7 bytes are shorter than every line (14 or 15 bytes with the newline), so each line
    // is built from several reads.
    maxRead_ = 7;
    appendText(path_, "");
    auto reader = startReader();
    Lines expected;
    std::string text;
    for (int i = 0; i < 50; ++i) {
        expected.push_back("line number " + std::to_string(i));
        text += expected.back() + "\n";
    }
    appendText(path_, text);
    EXPECT_EQ(got_.waitFor(expected.size()), expected);
}

TEST_P(ReaderTest, LinesAtTheTenMebibyteLimit) {
    // Staged and moved into place, so the follower reads it from offset 0
    // in reads of exactly kMaxReadBytes.
    const std::string first(kMaxReadBytes - 10, 'a');
    // first ends 9 bytes before kMaxReadBytes once its newline is counted, so this 35-byte line
    // crosses the end of the first read.
    const std::string straddling = "this line crosses the read boundary";
    // The test treats kMaxReadBytes as the line limit: a line of exactly that length is kept, one
    // byte more is dropped.
    const std::string exact(kMaxReadBytes, 'e');
    const std::string tooLong(kMaxReadBytes + 1, 't');
    std::string staged = dir_.file("staged");
    appendText(staged, first + "\n" + straddling + "\n" + exact + "\n" + tooLong + "\nafter\n");
    // The follower starts while the path is still missing, so after the rename it reads the file
    // from offset 0.
    auto reader = startReader();
    ASSERT_EQ(::rename(staged.c_str(), path_.c_str()), 0);
    auto lines = got_.waitFor(4, 20s);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1], straddling);
    EXPECT_EQ(lines[2].size(), exact.size());
    EXPECT_EQ(lines[3], "after");
    EXPECT_EQ(reader->stats().linesDropped, 1u);
    EXPECT_TRUE(diagnosed(LogReader::Level::Warn, "longer than 10485760 bytes"));
}

TEST_P(ReaderTest, ResumesFromTheSavedPositionAndSavesTheLastCompleteLine) {
    appendText(path_, "a\nb\n");
    std::string error;
    // Offset 2 lies just after "a\n", so only "b" is delivered.
    ASSERT_TRUE(savePosition(positionPath_, olderForm(positionOf(path_, 2)), &error)) << error;
    LogReader::Options options;
    options.positionFile = positionPath_;
    auto reader = startReader(options);
    EXPECT_EQ(got_.waitFor(1), (Lines{"b"}));
    appendText(path_, "c\nunfinished");
    got_.waitFor(2);
    reader->stop();
    auto saved = loadPosition(positionPath_, &error);
    ASSERT_TRUE(saved.has_value()) << error;
    // 6 covers "a\nb\nc\n"; the 10 bytes of "unfinished" after it are not included in the saved
    // position.
    EXPECT_EQ(saved->position, positionOf(path_, 6)) << "the unfinished line is not covered";
}

TEST_P(ReaderTest, PositionIsSavedWhileRunning) {
    appendText(path_, "");
    LogReader::Options options;
    options.positionFile = positionPath_;
    auto reader = startReader(options);
    appendText(path_, "xyz\n");
    got_.waitFor(1);
    std::string error;
    std::optional<SavedPosition> saved;
    // Polls for up to 100 × 20 ms = 2 s until the saved offset reaches 4, the length of "xyz\n".
    for (int i = 0; i < 100 && !(saved && saved->position.offset == 4); ++i) {
        std::this_thread::sleep_for(20ms);
        saved = loadPosition(positionPath_, &error);
    }
    ASSERT_TRUE(saved.has_value()) << error;
    EXPECT_EQ(saved->position, positionOf(path_, 4));
}

TEST_P(ReaderTest, RotatedWhileStoppedDrainsTheSavedFileThenReadsTheNewOneWhole) {
    appendText(path_, "a\nb\n");
    std::string error;
    ASSERT_TRUE(savePosition(positionPath_, olderForm(positionOf(path_, 2)), &error));
    appendText(path_, "c\n");
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    appendText(path_, "new 1\n");
    LogReader::Options options;
    options.positionFile = positionPath_;
    auto reader = startReader(options);
    // Written after start to the renamed file, so the follower must still be reading it when it
    // gets there.
    appendText(path_ + ".1", "d\n");  // the old file is still written to
    EXPECT_EQ(got_.waitFor(4), (Lines{"b", "c", "d", "new 1"}));
    appendText(path_, "new 2\n");
    EXPECT_EQ(got_.waitFor(5).back(), "new 2");
    EXPECT_TRUE(diagnosed(LogReader::Level::Info, "Following " + path_ + ".1 from the saved position (offset 2)"));
    reader->stop();
    auto saved = loadPosition(positionPath_, &error);
    ASSERT_TRUE(saved.has_value()) << error;
    // 12 is "new 1\nnew 2\n": the saved position has moved on to the file at the path.
    EXPECT_EQ(saved->position, positionOf(path_, 12));
}

TEST_P(ReaderTest, RotatedAndTruncatedWhileStoppedReadsTheSavedFileFromItsBeginning) {
    appendText(path_, "a\nb\n");
    std::string error;
    // Offset 4 saved; the file is then cut to 0 and refilled with only "c\n", 2 bytes, before its
    // rename.
    ASSERT_TRUE(savePosition(positionPath_, olderForm(positionOf(path_, 4)), &error));
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    appendText(path_, "c\n");
    ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    LogReader::Options options;
    options.positionFile = positionPath_;
    auto reader = startReader(options);
    // No file at the path yet: it is read from its beginning once it appears.
    EXPECT_EQ(got_.waitFor(1), (Lines{"c"}));
    appendText(path_, "new 1\n");
    EXPECT_EQ(got_.waitFor(2), (Lines{"c", "new 1"}));
    // The saved file being shorter than its offset is counted as one truncation.
    EXPECT_EQ(reader->stats().truncations, 1u);
}

TEST_P(ReaderTest, SavedFileGoneReadsTheFileAtThePathWholeAndWarns) {
    appendText(path_, "a\nb\n");
    std::string error;
    FilePosition other = positionOf(path_, 1);
    // With a changed device the saved file matches nothing, so the file at the path is read from 0
    // and the warning says what may be lost.
    other.device += 1;  // no file beside the path has it
    ASSERT_TRUE(savePosition(positionPath_, olderForm(other), &error));
    LogReader::Options options;
    options.positionFile = positionPath_;
    auto reader = startReader(options);
    appendText(path_, "c\n");
    EXPECT_EQ(got_.waitFor(3), (Lines{"a", "b", "c"}));
    EXPECT_TRUE(diagnosed(LogReader::Level::Warn, "after offset 1 could not be recovered"));
    settle();
    EXPECT_EQ(got_.lines().size(), 3u);
}

TEST_P(ReaderTest, SavedPositionBeyondTheEndMeansTheFileWasTruncated) {
    appendText(path_, "a\nb\n");
    std::string error;
    // 1000 is far past the 4-byte file, which is taken as a truncation, so reading starts at 0.
    ASSERT_TRUE(savePosition(positionPath_, olderForm(positionOf(path_, 1000)), &error));
    LogReader::Options options;
    options.positionFile = positionPath_;
    auto reader = startReader(options);
    EXPECT_EQ(got_.waitFor(2), (Lines{"a", "b"}));
}

TEST_P(ReaderTest, CorruptPositionFileIsReportedAndIgnored) {
    appendText(path_, "a\n");
    testing::writeFile(positionPath_, "not a position");
    LogReader::Options options;
    options.positionFile = positionPath_;
    auto reader = startReader(options);
    // The malformed file is ignored: the follower starts at the end, so "a" is skipped and only
    // "b" arrives.
    EXPECT_TRUE(diagnosed(LogReader::Level::Warn, "malformed"));
    appendText(path_, "b\n");
    EXPECT_EQ(got_.waitFor(1), (Lines{"b"}));
}

// A file the program writes itself (its diagnostic log, say) must never be
// followed, at the start or after a rotation: reading it would feed the
// program its own output. The follower waits for another file instead.
TEST_P(ReaderTest, OwnFileAtThePathIsRefusedUntilAnotherFileReplacesIt) {
    const std::string own = dir_.file("own.log");
    appendText(own, "");
    LogReader::Options options;
    // Returns a description of the file when device and inode match own.log, and an empty string
    // otherwise.
    options.ownFile = [own](std::uint64_t device, std::uint64_t inode) {
        auto id = sys::fileIdOf(own);
        return id && id->device == device && id->inode == inode ? "the test's own log " + own : std::string();
    };
    // The hard link gives the path the same inode as own.log, and the rename puts it there in one
    // step.
    auto linkOwnAtPath = [&] {
        ASSERT_EQ(::link(own.c_str(), (path_ + ".own").c_str()), 0);
        ASSERT_EQ(::rename((path_ + ".own").c_str(), path_.c_str()), 0);
    };
    // Counts refusal errors, so the test can tell how often the refusal was reported.
    auto refusals = [&] {
        std::lock_guard lock(diagMutex_);
        return std::count_if(diagnostics_.begin(), diagnostics_.end(), [](auto &d) {
            return d.first == LogReader::Level::Error && d.second.find("Not following ") == 0;
        });
    };

    // At the start: nothing of it is read; the next file is read whole.
    linkOwnAtPath();
    {
        // The reader is destroyed at the end of this block, before the second one starts.
        auto reader = startReader(options);
        appendText(own, "own 1\n");
        settle();
        appendText(path_ + ".new", "new 1\n");
        ASSERT_EQ(::rename((path_ + ".new").c_str(), path_.c_str()), 0);
        EXPECT_EQ(got_.waitFor(1), (Lines{"new 1"}));
    }
    EXPECT_TRUE(diagnosed(LogReader::Level::Error, "Not following " + path_ + ": it is the test's own log " + own +
                                                       ", which this program writes; waiting for another file at " +
                                                       path_));

    // After a rotation: the old file is read on, the own one never, and the
    // refusal is said once however often the own file changes.
    auto reader = startReader(options);
    appendText(path_, "a\n");
    EXPECT_EQ(got_.waitFor(2).back(), "a");
    linkOwnAtPath();
    for (int i = 0; i < 5; ++i) {
        appendText(own, "own " + std::to_string(i) + "\n");
        settle();
    }
    // One refusal from the first block and one from this rotation: five writes to the own file add
    // none.
    EXPECT_EQ(refusals(), 2);
    appendText(path_ + ".new", "b\n");
    ASSERT_EQ(::rename((path_ + ".new").c_str(), path_.c_str()), 0);
    EXPECT_EQ(got_.waitFor(3), (Lines{"new 1", "a", "b"}));
    settle();
    EXPECT_EQ(got_.lines().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReaderTest,
                         ::testing::Values(LogReader::Backend::Inotify, LogReader::Backend::Polling),
                         [](const auto &info) {
                             // Names the test instances after the backend.
                             return info.param == LogReader::Backend::Polling ? std::string("Polling")
                                                                              : std::string("Inotify");
                         });

TEST(LogReaderStart, RefusesADirectoryAndAnEmptyPath) {
    testing::TempDir dir;
    std::string error;
    TakesEverything consumer;
    LogReader onDir(dir.path(), consumer);
    EXPECT_FALSE(onDir.start(&error));
    // The follower is refused before it starts, and start reports why through the error string.
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    LogReader empty("", consumer);
    EXPECT_FALSE(empty.start(&error));
    EXPECT_NE(error, "");
    // A stopped follower does not pretend to run again.
    LogReader once(dir.file("log"), consumer);
    // The file does not exist yet; start still succeeds, since a missing file is waited for.
    ASSERT_TRUE(once.start(&error)) << error;
    once.stop();
    error.clear();
    // A second start after stop fails instead of running again.
    EXPECT_FALSE(once.start(&error));
    EXPECT_NE(error.find("stopped"), std::string::npos) << error;
}

// A save cut short by a kill leaves its temporary file; the next start
// removes it, and leaves everything else beside the position file alone.
TEST(LogReaderStart, RemovesTemporariesOfInterruptedSavesOnly) {
    testing::TempDir dir;
    // The child exits at once and is reaped, so its pid names a writer that no longer runs.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);  // a writer that is gone
    // Named like a temporary left by that dead writer; the two files below do not match this form
    // and must stay.
    const std::string stale = ".position.tmp." + std::to_string(child) + ".5eed5eed";
    testing::writeFile(dir.file(stale), "1 2 3\n");
    testing::writeFile(dir.file("position.Ab12Cd"), "kept\n");
    testing::writeFile(dir.file(".position.bak"), "kept\n");
    std::vector<std::string> messages;
    LogReader::Options options;
    options.positionFile = dir.file("position");
    options.diagnostics = [&](LogReader::Level, const std::string &message) { messages.push_back(message); };
    TakesEverything consumer;
    LogReader reader(dir.file("audit.log"), consumer, options);
    std::string error;
    ASSERT_TRUE(reader.start(&error)) << error;
    reader.stop();
    EXPECT_FALSE(testing::fileExists(dir.file(stale)));
    EXPECT_TRUE(testing::fileExists(dir.file("position.Ab12Cd")));
    EXPECT_TRUE(testing::fileExists(dir.file(".position.bak")));
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Removed " + stale + ", left beside " + dir.file("position") + " by an interrupted save"),
              messages.end());
}

}  // namespace
}  // namespace vrex
