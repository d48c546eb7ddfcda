// The real daemon, at its real paths in the test sandbox, fed
// sequence-numbered audit lines; the event log is compared line for line
// with what must come out.
#include "daemon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace vrex::testing {
namespace {

// ------------------------------------------------------------ rotation

TEST_F(DaemonTest, RotationUnderLoadConvertsEveryLineExactlyOnce) {
    // The installed defaults: /var/log/vrex_audit.log to /var/log/zorva_container.log.
    const std::string input = kAuditLog;
    const std::string output = kEventLog;
    // Appending nothing creates the input before the daemon starts, so the daemon finds an
    // existing file to follow instead of waiting for one to appear.
    appendText(input, "");
    Daemon daemon("", stderr_);
    ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);

    // A rename is due after every 10000th line, at seq 9999, 19999 and so on. Each 200 ms burst
    // adds at most a few hundred lines, so it never skips the next multiple. The 20th rename falls
    // on seq 199999, the last line, so no burst follows it.
    constexpr std::uint64_t kTotal = 200000, kPerFile = 10000, kRenames = 20;
    Seqs expected;
    int fd = openAppend(input);
    ASSERT_GE(fd, 0);
    std::uint64_t renames = 0;
    // Only the sequence numbers that isContainerSeq selects should become events. Every other line
    // is read and then left out of the event log.
    for (std::uint64_t seq = 0; seq < kTotal; ++seq) {
        writeAllTo(fd, auditLine(seq));
        if (isContainerSeq(seq))
            expected.push_back(seq);
        if ((seq + 1) % kPerFile != 0 || renames == kRenames)
            continue;
        // The descriptor still points at the renamed file, so the writes that follow land in
        // input.N, not in a new file at the input's name.
        ASSERT_EQ(::rename(input.c_str(), (input + "." + std::to_string(++renames)).c_str()), 0);
        // The old file goes on being written for 200 ms after the rename.
        auto until = std::chrono::steady_clock::now() + 200ms;
        // At about one line per millisecond this puts up to roughly 200 more lines into the
        // rotated file after the daemon may already have seen the rename. It stops early once
        // kTotal lines are written.
        while (std::chrono::steady_clock::now() < until && seq + 1 < kTotal) {
            ++seq;
            writeAllTo(fd, auditLine(seq));
            if (isContainerSeq(seq))
                expected.push_back(seq);
            std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
        // Reopening by name is what creates the fresh file at the input path for the next 10000
        // lines.
        fd = openAppend(input);
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
    ASSERT_EQ(renames, kRenames);
    // The long timeout covers draining 200000 lines spread over 21 files.
    stopAndExpectExactly(daemon, expected, {output}, 90s);
}

TEST_F(DaemonTest, OldFileDeletedRightAfterRenameIsStillRead) {
    appendText(input_, "");
    auto daemon = startDaemon();
    int fd = openAppend(input_);
    Seqs expected;
    std::string text;
    for (std::uint64_t seq = 0; seq < 300; ++seq) {
        if (seq == 100) {
            ASSERT_EQ(::rename(input_.c_str(), (input_ + ".1").c_str()), 0);
        }
        if (seq == 150) {
            ASSERT_EQ(::unlink((input_ + ".1").c_str()), 0);
        }
        if (seq == 200) {
            ::close(fd);
            fd = openAppend(input_);
        }
        writeAllTo(fd, auditLine(seq));
        if (isContainerSeq(seq))
            expected.push_back(seq);
    }
    ::close(fd);
    stopAndExpectExactly(*daemon, expected, {output_});
}

// ---------------------------------------------------------- truncation

// What the daemon logs when it finds its input truncated.
const std::string kTruncated = " truncated; reading from its beginning";

TEST_F(DaemonTest, TruncationToZeroAndRegrowthLosesNothing) {
    appendText(input_, "");
    auto daemon = startDaemon();
    Seqs expected;
    for (std::uint64_t round = 0; round < 3; ++round) {
        // Round r appends seqs r*100 to r*100+99, so three rounds cover 0 to 299. appendRange
        // returns only the container seqs among them.
        append(expected, appendRange(input_, round * 100, round * 100 + 100));
        // Every line must be converted before the truncation, or unread lines would be cut away
        // and missing from the output for reasons that have nothing to do with the daemon.
        ASSERT_TRUE(waitForAll(expected, {output_}));
        ASSERT_EQ(::truncate(input_.c_str(), 0), 0);
        // Seen before the file grows again past where the daemon was.
        ASSERT_TRUE(waitUntil([&] { return daemon->loggedTimes(kTruncated) == round + 1; }, 10s));
    }
    append(expected, appendRange(input_, 300, 350));
    stopAndExpectExactly(*daemon, expected, {output_});
    // Three rounds each truncate once, and the daemon's own count must agree.
    EXPECT_TRUE(daemon->logged("truncations 3"));
}

TEST_F(DaemonTest, CopytruncateLosesNothing) {
    appendText(input_, "");
    auto daemon = startDaemon();
    Seqs expected;
    for (std::uint64_t round = 0; round < 3; ++round) {
        append(expected, appendRange(input_, round * 100, round * 100 + 100));
        ASSERT_TRUE(waitForAll(expected, {output_}));
        // What a rotation tool does with copytruncate: copy, then truncate in place.
        writeFile(input_ + "." + std::to_string(round), readOrEmpty(input_));
        ASSERT_EQ(::truncate(input_.c_str(), 0), 0);
        ASSERT_TRUE(waitUntil([&] { return daemon->loggedTimes(kTruncated) == round + 1; }, 10s));
    }
    append(expected, appendRange(input_, 300, 400));
    stopAndExpectExactly(*daemon, expected, {output_});
}

// --------------------------------------------------------- line limits

TEST_F(DaemonTest, LineWrittenInThreeWritesIsOneEvent) {
    appendText(input_, "");
    auto daemon = startDaemon();
    // The line is cut into bytes 0 to 29, 30 to 129, and the rest including the newline. Only the
    // third write completes it.
    std::string line = containerLine(42) + "\n";
    int fd = openAppend(input_);
    writeAllTo(fd, line.substr(0, 30));
    std::this_thread::sleep_for(50ms);
    writeAllTo(fd, line.substr(30, 100));
    std::this_thread::sleep_for(50ms);
    // After two pieces and 100 ms of waiting, the output must still be empty: a partial line must
    // never be emitted.
    EXPECT_EQ(readOrEmpty(output_), "") << "an event came out before the line was complete";
    writeAllTo(fd, line.substr(130));
    ::close(fd);
    stopAndExpectExactly(*daemon, {42}, {output_});
}

TEST_F(DaemonTest, LinesAcrossTheReadBoundaryAndOverTheLimit) {
    // The input appears whole, so the daemon reads it from offset 0 in reads
    // of 10485760 bytes: the first container line straddles the boundary.
    auto daemon = startDaemon();
    std::string text;
    std::uint64_t seq = 0;
    // Noise lines fill the text to within 2000 bytes of kLineLimit. The filler then brings it to
    // exactly kLineLimit - 100.
    while (text.size() < kLineLimit - 2000)
        text += noiseLine(seq++) + "\n";
    std::string filler = "type=SYSCALL msg=audit(1796638780.123:1): pad=";
    // The pad length makes text.size() + filler.size() + pad + 1 equal kLineLimit - 100. The next
    // line therefore starts 100 bytes before the read boundary, and it crosses the boundary once
    // it is longer than 100 bytes.
    filler += std::string(kLineLimit - 100 - text.size() - filler.size() - 1, 'p') + "\n";
    text += filler;
    // These seqs lie far above the noise seqs counted from 0, so neither set can be mistaken for
    // the other.
    const std::uint64_t straddling = 1000001, tooLong = 1000002, after = 1000003;
    text += containerLine(straddling) + "\n";
    ASSERT_GT(text.size(), kLineLimit) << "the line must cross the boundary";
    // Kept from the output and counted as dropped, this line carries kLineLimit extra bytes on top
    // of its own text, which puts it over the limit by construction.
    text += containerLine(tooLong) + " pad=" + std::string(kLineLimit, 'q') + "\n";
    text += containerLine(after) + "\n";
    std::string staged = dir_->file("staged");
    appendText(staged, text);
    // Renaming the staged file into place makes the whole text appear at once under the input's
    // name.
    ASSERT_EQ(::rename(staged.c_str(), input_.c_str()), 0);
    stopAndExpectExactly(*daemon, {straddling, after}, {output_});
    EXPECT_TRUE(daemon->logged("[WARN] Dropping a line longer than 10485760 bytes"));
    EXPECT_TRUE(daemon->logged("dropped 1,"));
}

// ------------------------------------------------------------ restarts

TEST_F(DaemonTest, RotatedWhileStoppedLosesNoLine) {
    appendText(input_, "");
    Seqs expected;
    std::uint64_t seq = 0;
    // The same scenario runs twice, first with a graceful stop and then with one the daemon cannot
    // catch. Seqs keep rising across both passes: 0 to 319, then 320 to 639.
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        auto daemon = startDaemon(true);
        append(expected, appendRange(input_, seq, seq + 100));
        seq += 100;
        ASSERT_TRUE(waitForAll(expected, {output_}));
        // The saved position must already cover the whole input before the stop. A SIGKILL gives
        // the daemon no chance to save anything at exit.
        ASSERT_TRUE(positionCovers(position_, input_));
        if (sig == SIGKILL)
            daemon->kill9();
        else
            EXPECT_EQ(daemon->stop(SIGTERM), 0);
        // While no daemon runs: more lines to the old file, rotation, lines
        // to the new file.
        append(expected, appendRange(input_, seq, seq + 100));
        seq += 100;
        // On the second pass this rename replaces the first pass's input.1.
        ASSERT_EQ(::rename(input_.c_str(), (input_ + ".1").c_str()), 0);
        append(expected, appendRange(input_, seq, seq + 100));
        seq += 100;
        ASSERT_TRUE(daemon->start()) << readOrEmpty(stderr_);
        // The old file is still written to just after the restart.
        append(expected, appendRange(input_ + ".1", seq, seq + 10));
        seq += 10;
        append(expected, appendRange(input_, seq, seq + 10));
        seq += 10;
        EXPECT_TRUE(waitForAll(expected, {output_}));
        EXPECT_TRUE(daemon->logged("Following " + input_ + ".1 from the saved position (offset "));
        EXPECT_EQ(daemon->stop(SIGTERM), 0);
        // Checked after the stop, this catches any line converted twice across the restart.
        expectExactly(expected, {output_});
    }
}

TEST_F(DaemonTest, RotatedAndDeletedWhileStoppedReadsTheNewFileWholeAndWarns) {
    appendText(input_, "");
    auto daemon = startDaemon(true);
    auto expected = appendRange(input_, 0, 100);
    ASSERT_TRUE(waitForAll(expected, {output_}));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    // Written after the stop to a file that is then deleted: lost, and said so.
    appendRange(input_, 100, 200);
    ASSERT_EQ(::rename(input_.c_str(), (input_ + ".1").c_str()), 0);
    ASSERT_EQ(::unlink((input_ + ".1").c_str()), 0);
    // The new file must then be read from its beginning, which brings in seqs 200 to 299.
    append(expected, appendRange(input_, 200, 300));
    ASSERT_TRUE(daemon->start()) << readOrEmpty(stderr_);
    append(expected, appendRange(input_, 300, 310));
    EXPECT_TRUE(waitForAll(expected, {output_}));
    EXPECT_TRUE(daemon->logged("[WARN] The file of the saved position"));
    EXPECT_TRUE(daemon->logged("could not be recovered"));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    expectExactly(expected, {output_});
}

// -------------------------------------------------------- output log

TEST_F(DaemonTest, OutputRenamedWhileWritingAndSighupLosesNothing) {
    appendText(input_, "");
    auto daemon = startDaemon();
    Seqs expected;
    // The writer pushes to expected while the main thread renames the output. The reads of
    // expected come only after join, which orders them after every push.
    std::thread writer([&] {
        int fd = openAppend(input_);
        for (std::uint64_t seq = 0; seq < 20000; ++seq) {
            writeAllTo(fd, auditLine(seq));
            if (isContainerSeq(seq))
                expected.push_back(seq);
            if (seq % 20 == 0)
                std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
    });
    for (int i = 1; i <= 2; ++i) {
        std::this_thread::sleep_for(400ms);
        // Events written between a rename and the reopen go through the old descriptor into the
        // renamed file. The three files together must hold each event exactly once.
        ASSERT_EQ(::rename(output_.c_str(), (output_ + "." + std::to_string(i)).c_str()), 0);
        daemon->signal(SIGHUP);
    }
    writer.join();
    const std::vector<std::string> files = {output_ + ".1", output_ + ".2", output_};
    stopAndExpectExactly(*daemon, expected, files);
    EXPECT_TRUE(daemon->logged("SIGHUP: reopening"));
}

TEST_F(DaemonTest, SighupReopensTheDiagnosticLogAtItsName) {
    appendText(input_, "");
    auto daemon = startDaemon();
    const std::string rotated = kDiagnosticLog + ".1";
    // The "SIGHUP: reopening" message is written before the reopen, so it lands in the renamed
    // file. The later messages go to the new file at the original name.
    ASSERT_EQ(::rename(kDiagnosticLog.c_str(), rotated.c_str()), 0);
    daemon->signal(SIGHUP);
    EXPECT_TRUE(waitUntil(
        [&] { return readOrEmpty(kDiagnosticLog).find("Reopened the output log") != std::string::npos; }, 5s));
    EXPECT_NE(readOrEmpty(rotated).find("SIGHUP: reopening"), std::string::npos);
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    // No input lines were written in this test, so the total is zero.
    EXPECT_NE(readOrEmpty(kDiagnosticLog).find("Stopped: 0 lines processed"), std::string::npos);
}

TEST_F(DaemonTest, OutputTruncatedWhileWritingKeepsEveryLaterLineAndNoHoles) {
    appendText(input_, "");
    auto daemon = startDaemon();
    constexpr std::uint64_t kLines = 20000;
    std::thread writer([&] {
        int fd = openAppend(input_);
        for (std::uint64_t seq = 0; seq < kLines; ++seq) {
            writeAllTo(fd, auditLine(seq));
            if (seq % 20 == 0)
                std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
    });
    std::this_thread::sleep_for(400ms);
    // The first truncation is followed by SIGHUP. The second comes 200 ms later with no signal, so
    // the daemon must cope with a shrinking output it was not told about.
    ASSERT_EQ(::truncate(output_.c_str(), 0), 0);
    daemon->signal(SIGHUP);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::truncate(output_.c_str(), 0), 0);
    writer.join();
    // Walks down from the last seq to the last one that is a container line. That line is the
    // final event to wait for.
    std::uint64_t last = kLines - 1;
    while (!isContainerSeq(last))
        --last;
    EXPECT_TRUE(waitForAll({last}, {output_}));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    // Lines before the truncation are gone with it; every later one must be
    // there once, in a file without NUL holes.
    std::string problems;
    auto seen = eventsIn(readOrEmpty(output_), &problems);
    // A writer that kept its old offset after a truncation would leave a run of zero bytes before
    // its next write. eventsIn reports such problems.
    EXPECT_EQ(problems, "");
    ASSERT_FALSE(seen.empty());
    Seqs suffix;
    // The smallest seq seen marks where the surviving output starts. Every container seq from
    // there to the end must appear.
    for (auto seq = seen.begin()->first; seq < kLines; ++seq)
        if (isContainerSeq(seq))
            suffix.push_back(seq);
    EXPECT_GT(seen.begin()->first, 0u) << "the truncation removed nothing?";
    EXPECT_EQ(describeDifference(suffix, seen, false), "");
}

// --------------------------------------------------------- model test

// A seeded random mix of appends, partial appends, rotations and
// truncations; the model is the list of container lines in write order,
// which is exactly the event log that must come out.
TEST_F(DaemonTest, RandomStepsMatchTheModel) {
    const unsigned seed = 7331;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Draws an integer from 0 to 99 and is true for that many percent of draws.
    auto chance = [&](int percent) { return std::uniform_int_distribution<>(0, 99)(random) < percent; };
    appendText(input_, "");
    auto daemon = startDaemon();
    int fd = openAppend(input_);
    Seqs model;
    std::uint64_t seq = 0;
    // A line enters the model only when its rest is written. Every branch except the partial one
    // finishes a pending line first, so no line is ever split by a rotation or truncation.
    std::string partialRest;  // the unwritten rest of a partly written line
    std::uint64_t partialSeq = 0;
    int rotations = 0, truncations = 0;
    auto finishPartial = [&] {
        if (partialRest.empty())
            return;
        writeAllTo(fd, partialRest);
        partialRest.clear();
        if (isContainerSeq(partialSeq))
            model.push_back(partialSeq);
    };
    for (int step = 0; step < 80; ++step) {
        int kind = std::uniform_int_distribution<>(0, 99)(random);
        // Kinds 0 to 44 append, 45 to 64 do partials, and 65 to 76 rotate. Once four rotations are
        // done, a draw of 65 to 76 falls through to the truncation branch along with 77 to 86.
        // Draws of 87 to 99 just sleep.
        if (kind < 45) {  // append whole lines in one write
            finishPartial();
            std::string text;
            for (int n = std::uniform_int_distribution<>(1, 30)(random); n > 0; --n, ++seq) {
                text += auditLine(seq);
                if (isContainerSeq(seq))
                    model.push_back(seq);
            }
            writeAllTo(fd, text);
        } else if (kind < 65) {  // partial append, or the rest of one
            if (!partialRest.empty()) {
                finishPartial();
            } else {
                std::string line = auditLine(seq);
                // The cut runs from 1 to size - 1, so both the written piece and the rest are
                // non-empty.
                std::size_t cut = std::uniform_int_distribution<std::size_t>(1, line.size() - 1)(random);
                writeAllTo(fd, line.substr(0, cut));
                partialRest = line.substr(cut);
                // The seq is reserved now, so later lines get higher numbers even though this one
                // is finished later.
                partialSeq = seq++;
            }
        } else if (kind < 77 && rotations < 4) {  // rotate, maybe writing on to the old file
            finishPartial();
            ASSERT_EQ(::rename(input_.c_str(), (input_ + ".r" + std::to_string(++rotations)).c_str()), 0);
            if (chance(50)) {
                std::string text;
                for (int n = 0; n < 5; ++n, ++seq) {
                    text += auditLine(seq);
                    if (isContainerSeq(seq))
                        model.push_back(seq);
                }
                // These five lines go through the old descriptor into the rotated file, after the
                // rename.
                writeAllTo(fd, text);
            }
            ::close(fd);
            fd = openAppend(input_);
        } else if (kind < 87) {  // truncate once everything written was read
            finishPartial();
            // Truncating before everything modeled has been read would cut unread lines away and
            // break the model.
            ASSERT_TRUE(waitForAll(model, {output_}));
            ASSERT_EQ(::ftruncate(fd, 0), 0);
            ++truncations;
            // The pause gives the daemon time to see the shorter file before it grows again.
            std::this_thread::sleep_for(100ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(0, 30)(random)));
        }
    }
    finishPartial();
    ::close(fd);
    // An empty model would let waitForAll pass trivially.
    ASSERT_FALSE(model.empty());
    EXPECT_TRUE(waitForAll(model, {output_}));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);

    std::string problems;
    expectExactly(model, {output_});
    // Order too: the follower hands lines on in the order they were written.
    EXPECT_EQ(eventOrder(readOrEmpty(output_)), model);
    std::printf("model run: %zu events, %d rotations, %d truncations\n", model.size(), rotations, truncations);
}

// ------------------------------------------------------------ lifecycle

TEST_F(DaemonTest, SigintStopsCleanlyAndReportsTheTotal) {
    appendText(input_, "");
    auto daemon = startDaemon();
    auto expected = appendRange(input_, 0, 20);
    ASSERT_TRUE(waitForAll(expected, {output_}));
    EXPECT_EQ(daemon->stop(SIGINT), 0);
    EXPECT_TRUE(daemon->logged("Received SIGINT, stopping"));
    // All 20 lines count as processed, but only the container lines among them count as events.
    EXPECT_TRUE(daemon->logged("Stopped: 20 lines processed, " + std::to_string(expected.size()) + " events written"));
}

TEST_F(DaemonTest, CannotStartGivesAClearMessageAndNonZeroStatus) {
    // An output path inside a missing directory must make the daemon fail at startup. runProcess
    // collects its exit code and stderr.
    writeConfig(false, "/nonexistent-directory/events.log");
    auto r = runProcess({VREX_DAEMON_BINARY, "--config", config_});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("Cannot start: cannot open the output log /nonexistent-directory/events.log"),
              std::string::npos)
        << r.err;

    // This only works because nothing in this test has created the input yet.
    ASSERT_EQ(::mkdir(input_.c_str(), 0755), 0);  // the input is a directory
    writeConfig(false);
    r = runProcess({VREX_DAEMON_BINARY, "--config", config_});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vrex::testing
