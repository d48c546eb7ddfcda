// The real daemon across crashes and restarts, in the test sandbox: SIGKILL
// at random moments writes every event exactly once and in order, a replay
// decides repeated keys as the killed run did and rewrites nothing the event
// log holds (whatever the time zone of the restart), and a file's identity
// is more than its inode and less than its device number. (The event
// log rotated, gone, truncated or cut mid-line while stopped is covered by
// the replay's own tests.)
#include "daemon_fixture.h"
#include "sysutil/unique_fd.h"
#include "identity/event_identity.h"
#include "render/json_record.h"
#include "seal/seal_mac.h"
#include "seal/seal_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace vrex::testing {
namespace {

using namespace std::chrono_literals;

// The sum of N over the diagnostic log's "N events were already in the
// output log" (one per replay).
std::uint64_t eventsFoundAlreadyWritten() {
    static const std::regex done("Replay after the unclean stop done: ([0-9]+) events were already");
    std::uint64_t total = 0;
    const std::string log = readOrEmpty(kDiagnosticLog);
    for (std::sregex_iterator it(log.begin(), log.end(), done), end; it != end; ++it)
        total += std::stoull((*it)[1]);
    return total;
}

class DaemonRestartTest : public DaemonTest {
protected:
    std::vector<std::string> killStopAndRotateJson(const std::string &extraConfig);

    // Every expected event once, in input order, in the files' order.
    void expectExactlyInOrder(const Seqs &expected, const std::vector<std::string> &files) {
        expectExactly(expected, files);
        Seqs order;
        for (const auto &f : files)
            for (auto seq : eventOrder(readOrEmpty(f)))
                order.push_back(seq);
        EXPECT_EQ(order, expected);
    }

    // Runs the daemon over 100 lines, keeps the position saved then, lets
    // it take 100 more (and the text more), kills it and puts the older
    // position back: a kill right after a save, before the next one, with
    // 100 lines' events in the output beyond the saved position. whileStopped
    // runs before the restart. Returns the lines' expected events (before,
    // after the position).
    std::pair<Seqs, Seqs> killBeforeTheNextSave(const std::string &more = "",
                                                const std::function<void()> &whileStopped = {}) {
        appendText(input_, "");
        auto daemon = startDaemon(true);
        Seqs before = appendRange(input_, 0, 100);
        EXPECT_TRUE(waitForAll(before, {output_}));
        EXPECT_TRUE(positionCovers(position_, input_));
        const std::string older = readOrEmpty(position_);
        Seqs after = appendRange(input_, 100, 200);
        appendText(input_, more);
        EXPECT_TRUE(waitForAll(after, {output_}));
        EXPECT_TRUE(positionCovers(position_, input_));
        daemon->kill9();
        writeFile(position_, older);
        if (whileStopped)
            whileStopped();
        EXPECT_TRUE(daemon->start()) << readOrEmpty(stderr_);
        Seqs later = appendRange(input_, 200, 220);
        append(after, later);
        daemon_ = std::move(daemon);
        return {before, after};
    }

    std::unique_ptr<Daemon> daemon_;
};

// ---------------------------------------------------------- SIGKILL

TEST_F(DaemonRestartTest, SigkillAtFiftyRandomMomentsWritesEveryEventExactlyOnceInOrder) {
    appendText(input_, "");
    auto daemon = startDaemon(true);
    std::atomic<bool> stop{false};
    std::mutex mutex;
    Seqs expected;
    std::thread writer([&] {
        int fd = openAppend(input_);
        for (std::uint64_t seq = 0; !stop; ++seq) {
            writeAllTo(fd, auditLine(seq));
            if (isContainerSeq(seq)) {
                std::lock_guard lock(mutex);
                expected.push_back(seq);
            }
            if (seq % 4 == 0)
                std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
    });
    std::mt19937 random(20261209);
    constexpr int kKills = 50;
    for (int kill = 0; kill < kKills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(20, 400)(random)));
        daemon->kill9();
        // Lines keep arriving while no daemon runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(0, 100)(random)));
        ASSERT_TRUE(daemon->start()) << "restart " << kill << ": " << readOrEmpty(stderr_);
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(waitForAll(expected, {output_}, 60s));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    expectExactlyInOrder(expected, {output_});
    const std::uint64_t found = eventsFoundAlreadyWritten();
    std::printf("%d kills, %zu events, %llu of them found already written after a restart\n", kKills, expected.size(),
                static_cast<unsigned long long>(found));
    EXPECT_GT(found, 0u) << "no kill fell between a write and the next save: the replay was never tried";
    // A kill during a save leaves its temporary file; the next start
    // removes it, so after the last clean stop only the position is left.
    EXPECT_EQ(directoryEntries(dir_->file("state")), std::vector<std::string>{"position"});
}

// The JSON records across SIGKILL at random moments, clean stops and
// rotations: the event log's files, in order, hold every event once, each
// record numbered one more than the one before, from 1, in one stream.
// extraConfig is added to the configuration. Returns the files in order.
std::vector<std::string> DaemonRestartTest::killStopAndRotateJson(const std::string &extraConfig) {
    appendText(input_, "");
    writeConfig(true);
    appendText(config_, "output_format = json\n" + extraConfig);
    Daemon daemon(config_, stderr_);
    EXPECT_TRUE(daemon.start()) << readOrEmpty(stderr_);
    enum class Break { Kill, Stop, RotateThenKill };
    const std::vector<Break> breaks = {Break::Kill, Break::Kill,           Break::Stop, Break::RotateThenKill,
                                       Break::Kill, Break::RotateThenKill, Break::Stop, Break::Kill};
    std::vector<std::string> files;
    std::mt19937 random(20261213);
    const auto pause = [&random] {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(0, 150)(random)));
    };
    Seqs expected;
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        append(expected, appendRange(input_, i * 200, i * 200 + 200));
        pause();
        if (breaks[i] == Break::Stop) {
            EXPECT_EQ(daemon.stop(SIGTERM), 0);
        } else {
            if (breaks[i] == Break::RotateThenKill) {
                // As the package's rotation names it.
                files.push_back(output_ + ".1." + std::to_string(i));
                EXPECT_EQ(::rename((output_ + ".1").c_str(), files.back().c_str()) == 0 || errno == ENOENT, true);
                EXPECT_EQ(::rename(output_.c_str(), (output_ + ".1").c_str()), 0);
                daemon.signal(SIGHUP);
                pause();
            }
            daemon.kill9();
        }
        EXPECT_TRUE(daemon.start()) << "after break " << i << ": " << readOrEmpty(stderr_);
    }
    // The rotated files, oldest first: each was renamed from .1 when the next rotation came.
    std::vector<std::string> ordered;
    for (std::size_t i = 1; i < files.size(); ++i)
        ordered.push_back(files[i]);
    if (!files.empty())
        ordered.push_back(output_ + ".1");
    ordered.push_back(output_);
    // Reads every record of the files in order; the events' paths by line.
    Seqs events;
    std::vector<JsonPlace> places;
    const auto readAll = [&] {
        events.clear();
        places.clear();
        for (const std::string &file : ordered) {
            std::istringstream lines(readOrEmpty(file));
            for (std::string line; std::getline(lines, line);) {
                EventIdentity event;
                JsonPlace &place = places.emplace_back();
                if (std::optional<SealRecord> seal = parseSealLine(line)) {
                    place = {true, seal->seq, seal->stream};
                } else if (parseJsonRecord(line, &event, nullptr, &place) == JsonRecord::Event) {
                    events.push_back(std::strtoull(event.path.c_str() + std::strlen("/data/f"), nullptr, 10));
                }
            }
        }
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            readAll();
            return events.size() >= expected.size();
        },
        30s));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    readAll();
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(places.empty());
    // The first record out of place is reported, not every one after it.
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (!places[i].given || places[i].seq != i + 1 || places[i].stream != places[0].stream) {
            ADD_FAILURE() << "record " << i << " out of place: seq " << places[i].seq;
            break;
        }
    }
    EXPECT_GT(eventsFoundAlreadyWritten(), 0u) << "no kill fell between a write and the next save";
    return ordered;
}

TEST_F(DaemonRestartTest, JsonRecordsAreNumberedWithoutGapOrRepeatAcrossKillsStopsAndRotations) {
    killStopAndRotateJson("");
}

// The same with the seal on: the files, in order, pass the verifier with
// the key written when sealing began, to the last line; the key left on
// the host is another than that first key, and the files holding keys are
// root's alone.
TEST_F(DaemonRestartTest, ASealedLogPassesTheVerifierAfterKillsStopsAndRotations) {
    const std::vector<std::string> files = killStopAndRotateJson("seal = true\nseal_interval = 1\n");
    const std::string keyFile = dir_->file("state/verification.key");
    struct stat st {};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    ASSERT_EQ(::stat(dir_->file("state/seal-state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::optional<VerificationKey> first = parseVerificationKey(readOrEmpty(keyFile));
    const std::optional<SealState> now = parseSealState(readOrEmpty(dir_->file("state/seal-state")));
    ASSERT_TRUE(first && now);
    EXPECT_GT(now->epoch, 8u);
    EXPECT_NE(now->key, first->key);
    const ProcessResult verified = verify(files, keyFile);
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    // An idle daemon seals nothing: a start and a stop add no line.
    const std::string before = readOrEmpty(output_);
    Daemon daemon(config_, stderr_);
    ASSERT_TRUE(daemon.start());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(readOrEmpty(output_) == before) << "the idle daemon wrote to the event log";
}

// Three records of one event (container, path, second, kind and status) in
// a row, by three operations: only the first is written. A restart between
// them must decide the others as the killed run did, as repeats, which takes
// the duplicate cache saved with the position; a wrong decision writes the
// event twice, which shows.
TEST_F(DaemonRestartTest, SigkillBetweenRepeatsOfAKeyDecidesThemAsBefore) {
    appendText(input_, "");
    auto daemon = startDaemon(true);
    // Fewer keys than the cache holds, so that it never empties itself.
    constexpr int kGroups = 900;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        int fd = openAppend(input_);
        for (int g = 0; g < kGroups; ++g) {
            const std::string name = "\"/data/f" + std::to_string(g) + "\"";
            for (const char *op : {"write", "truncate", "rename"}) {
                writeAllTo(fd, avcLine(kContainerId, op, name) + "\n");
                std::this_thread::sleep_for(1ms);
            }
        }
        ::close(fd);
        done = true;
    });
    std::mt19937 random(7);
    int kills = 0;
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(100, 500)(random)));
        daemon->kill9();
        ++kills;
        ASSERT_TRUE(daemon->start()) << readOrEmpty(stderr_);
    }
    writer.join();
    Seqs expected;
    for (int g = 0; g < kGroups; ++g)
        expected.push_back(static_cast<std::uint64_t>(g));
    EXPECT_TRUE(waitForAll(expected, {output_}, 60s));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    expectExactlyInOrder(expected, {output_});
    EXPECT_GE(kills, 5);
    std::printf("%d kills over %d groups of three repeats\n", kills, kGroups);
}

// Two rotations of the event log within one save interval, then a kill:
// the mark saved with the position must name a file still there, not the
// one rotated twice (compressed, here deleted), or the replay finds nothing
// and the events after the saved input position are written again.
TEST_F(DaemonRestartTest, TwoRotationsWithinASaveIntervalThenSigkillWriteNothingTwice) {
    appendText(input_, "");
    auto daemon = startDaemon(true);
    ASSERT_TRUE(waitForAll(appendRange(input_, 0, 50), {output_}));
    ASSERT_TRUE(positionCovers(position_, input_));
    const std::string rotated = output_ + ".1";
    Seqs expected;
    for (std::uint64_t round = 1; round <= 2; ++round) {
        // As the shipped rule does: the older rotated file goes (gzip), the
        // current one is renamed, then SIGHUP.
        ::unlink(rotated.c_str());
        ASSERT_EQ(::rename(output_.c_str(), rotated.c_str()), 0);
        daemon->signal(SIGHUP);
        Seqs events = appendRange(input_, round * 50, round * 50 + 50);
        ASSERT_TRUE(waitForAll(events, {output_}, 5s));
        append(expected, events);
    }
    daemon->kill9();
    ASSERT_TRUE(daemon->start()) << readOrEmpty(stderr_);
    append(expected, appendRange(input_, 150, 170));
    stopAndExpectExactly(*daemon, expected, {rotated, output_});
}

// ------------------------------------ the event log while stopped

TEST_F(DaemonRestartTest, KilledBeforeTheNextSaveRewritesNothingTheOutputHolds) {
    auto [before, after] = killBeforeTheNextSave();
    Seqs all = before;
    append(all, after);
    EXPECT_TRUE(waitForAll(all, {output_}));
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    expectExactlyInOrder(all, {output_});
    std::size_t held = 0;
    for (std::uint64_t seq = 100; seq < 200; ++seq)
        held += isContainerSeq(seq);
    EXPECT_TRUE(daemon_->logged("Replay after the unclean stop done: " + std::to_string(held) +
                                " events were already in the output log"));
}

// A restart under another time zone: the killed run's event lines carry
// its local time, and the duplicate cache saved with the position was taken
// by it. Neither may have the restart write an event again, or decide a
// repeat (of line 5's key, after the position) otherwise.
TEST_F(DaemonRestartTest, RestartUnderAnotherTimeZoneWritesNothingTwice) {
    const std::string oldZone = envOrEmpty("TZ");
    ::setenv("TZ", "UTC0", 1);
    auto [before, after] = killBeforeTheNextSave(auditLine(5), [] { ::setenv("TZ", "EST5", 1); });
    Seqs all = before;
    append(all, after);
    EXPECT_TRUE(waitForAll(all, {output_}));
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    oldZone.empty() ? ::unsetenv("TZ") : ::setenv("TZ", oldZone.c_str(), 1);
    expectExactlyInOrder(all, {output_});
    std::size_t held = 0;
    for (std::uint64_t seq = 100; seq < 200; ++seq)
        held += isContainerSeq(seq);
    EXPECT_TRUE(daemon_->logged("Replay after the unclean stop done: " + std::to_string(held) +
                                " events were already in the output log"));
}

// -------------------------------- the audit log's identity and content

// One ext4 image on a loop device, mounted at a directory; moveToAnotherDevice
// mounts it again through a second loop device, which gives its files
// another device number and keeps their inodes.
class LoopMount {
public:
    explicit LoopMount(const std::string &dir) : image_(dir + "/fs.img"), mountPoint_(dir + "/mnt") {
        ::mkdir(mountPoint_.c_str(), 0755);
        ready_ = run({"truncate", "-s", "16M", image_}) && run({"mkfs.ext4", "-q", image_}) && attach() &&
                 run({"mount", devices_.back(), mountPoint_});
    }
    ~LoopMount() {
        run({"umount", mountPoint_});
        for (const auto &device : devices_)
            run({"losetup", "-d", device});
    }
    bool ready() const { return ready_; }
    std::string file(const std::string &name) const { return mountPoint_ + "/" + name; }
    bool moveToAnotherDevice() {
        return run({"umount", mountPoint_}) && attach() && run({"mount", devices_.back(), mountPoint_});
    }

private:
    static bool run(const std::vector<std::string> &argv) { return runProcess(argv).exitCode == 0; }
    bool attach() {
        ProcessResult r = runProcess({"losetup", "-f", "--show", image_});
        if (r.exitCode != 0 || r.out.empty())
            return false;
        devices_.push_back(r.out.substr(0, r.out.find('\n')));
        return true;
    }

    std::string image_, mountPoint_;
    std::vector<std::string> devices_;
    bool ready_ = false;
};

// The audit log and the event log on a file system that comes back under
// another device number, the daemon killed with events written past its
// saved position: the restart knows both files by their content, resumes at
// the saved offset and finds those events in the event log.
TEST_F(DaemonRestartTest, FileSystemBackUnderAnotherDeviceNumberRepeatsNothing) {
    LoopMount disk(dir_->path());
    if (!disk.ready())
        GTEST_SKIP() << "no loop device or ext4 file system can be made here";
    input_ = disk.file("audit.log");
    output_ = disk.file("events.log");
    FilePosition old, now;
    auto [before, after] = killBeforeTheNextSave("", [&] {
        old = positionOf(input_, 0);
        ASSERT_TRUE(disk.moveToAnotherDevice());
        now = positionOf(input_, 0);
    });
    ASSERT_NE(now.device, old.device);
    EXPECT_EQ(now.inode, old.inode);
    Seqs all = before;
    append(all, after);
    EXPECT_TRUE(waitForAll(all, {output_}));
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    expectExactlyInOrder(all, {output_});
    EXPECT_TRUE(daemon_->logged(input_ + " holds the content of the saved position under another device"));
    EXPECT_TRUE(daemon_->logged("events already in " + output_ + " after offset"));
}

// copytruncate while stopped keeps the inode and replaces the content: the
// new content is read from its beginning, whether it ends before or after
// the saved offset.
TEST_F(DaemonRestartTest, CopytruncateWhileStoppedReadsTheNewContentWhole) {
    for (std::uint64_t newLines : {20u, 300u}) {
        SCOPED_TRACE(std::to_string(newLines) + " new lines");
        TearDown();
        SetUp();
        appendText(input_, "");
        auto daemon = startDaemon(true);
        Seqs expected = appendRange(input_, 0, 100);
        ASSERT_TRUE(waitForAll(expected, {output_}));
        ASSERT_TRUE(positionCovers(position_, input_));
        EXPECT_EQ(daemon->stop(SIGTERM), 0);
        writeFile(input_ + ".1", readOrEmpty(input_));
        ASSERT_EQ(::truncate(input_.c_str(), 0), 0);
        append(expected, appendRange(input_, 1000, 1000 + newLines));
        ASSERT_TRUE(daemon->start()) << readOrEmpty(stderr_);
        append(expected, appendRange(input_, 5000, 5010));
        EXPECT_TRUE(waitForAll(expected, {output_}));
        EXPECT_EQ(daemon->stop(SIGTERM), 0);
        expectExactlyInOrder(expected, {output_});
        EXPECT_TRUE(daemon->logged("Following " + input_ + " from its beginning: "));
    }
}

// A deleted file's inode reused by the new one: staged by a position that
// names the new file's device and inode with another file's fingerprint.
TEST_F(DaemonRestartTest, ReusedInodeWithOtherContentIsReadFromItsBeginning) {
    const std::string other = dir_->file("other.log");
    appendRange(other, 0, 200);
    std::string error;
    sys::UniqueFd otherFd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    const std::uint64_t offset = readOrEmpty(other).size() / 2;
    ContentFingerprint fingerprint;
    ASSERT_TRUE(takeFingerprint(otherFd.get(), offset, &fingerprint));
    Seqs expected = appendRange(input_, 1000, 1300);
    const SavedPosition staged{positionOf(input_, offset), fingerprint, {}};
    ASSERT_LT(offset, readOrEmpty(input_).size()) << "the old daemon would resume inside the new content";
    ASSERT_EQ(::mkdir(dir_->file("state").c_str(), 0755), 0);
    ASSERT_TRUE(savePosition(position_, staged, &error)) << error;
    auto daemon = startDaemon(true);
    EXPECT_TRUE(waitForAll(expected, {output_}));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    expectExactlyInOrder(expected, {output_});
    EXPECT_TRUE(daemon->logged("Following " + input_ + " from its beginning: its first line is not the one"));
}

TEST_F(DaemonRestartTest, PositionInTheOlderFormStillResumes) {
    appendRange(input_, 0, 100);
    const std::uint64_t offset = readOrEmpty(input_).size();
    Seqs expected = appendRange(input_, 100, 160);
    ASSERT_EQ(::mkdir(dir_->file("state").c_str(), 0755), 0);
    const FilePosition at = positionOf(input_, offset);
    writeFile(position_,
              std::to_string(at.device) + " " + std::to_string(at.inode) + " " + std::to_string(offset) + "\n");
    auto daemon = startDaemon(true);
    append(expected, appendRange(input_, 160, 170));
    EXPECT_TRUE(waitForAll(expected, {output_}));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    expectExactlyInOrder(expected, {output_});
    EXPECT_TRUE(daemon->logged("Following " + input_ + " from the saved position (offset " + std::to_string(offset)));
    std::string error;
    auto saved = loadPosition(position_, &error);
    ASSERT_TRUE(saved.has_value()) << error;
    EXPECT_TRUE(saved->fingerprint.has_value()) << "saved again in the current form";
}

TEST_F(DaemonRestartTest, DamagedPositionFileIsIgnoredWithAWarning) {
    appendText(input_, "");
    auto daemon = startDaemon(true);
    appendRange(input_, 0, 50);
    ASSERT_TRUE(positionCovers(position_, input_));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    std::string text = readOrEmpty(position_);
    text[text.find("input ") + 6] ^= 1;  // one bit of the device number
    writeFile(position_, text);
    appendRange(input_, 50, 60);  // unknown to the damaged position
    ASSERT_TRUE(daemon->start()) << readOrEmpty(stderr_);
    EXPECT_TRUE(daemon->logged("[WARN] Ignoring the saved position: malformed position file " + position_ +
                               " (damaged, or not written by this program)"));
    Seqs later = appendRange(input_, 60, 70);
    EXPECT_TRUE(waitForAll(later, {output_}));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    EXPECT_EQ(eventsIn(readOrEmpty(output_), &text).count(55), 0u) << "started at the end, as without a position";
}

}  // namespace
}  // namespace vrex::testing
