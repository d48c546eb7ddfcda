// The diagnostic logger: what reaches the file, standard output and standard
// error, in which format, in each state.
#include "base/logger.h"
#include "test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vrex::testing {
namespace {

// Matches the stamp that opens each entry once a file is configured: a bracket, 10 characters of
// date, a space, 12 of HH:MM:SS.mmm, a bracket and a space, 26 characters in all, which the ERROR
// check further down counts on.
const std::string kStampRe = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

// Each test gets its own Logger and temporary directory as members, so a file opened or a debug
// mode set in one test does not carry into the next.
class LoggerTest : public ::testing::Test {
protected:
    Logger logger;
    TempDir dir;
};

// Before init, entries go to standard error as "[LEVEL] text" with no stamp and nothing goes to
// standard output; with debug mode on, DEBUG entries are printed too.
TEST_F(LoggerTest, BeforeInitEntriesGoToStandardErrorWithoutTimestamp) {
    logger.setDebugMode(true);
    CaptureOutput cap;
    logger.log(Logger::INFO, "hello");
    logger.log(Logger::DEBUG, "trace");
    logger.log(Logger::ERROR, "bad");
    logger.setDebugMode(false);  // not initialised: no line anywhere
    logger.log(Logger::DEBUG, "dropped");
    EXPECT_EQ(cap.err(), "[INFO] hello\n[DEBUG] trace\n[ERROR] bad\n");
    EXPECT_EQ(cap.out(), "");
}

// init makes every missing directory of the path, reports success on standard output, and writes
// three stamped INFO lines to the file.
TEST_F(LoggerTest, InitCreatesMissingDirectoriesAndTheFileWithoutAShell) {
    // Characters a shell would act on are part of the name.
    std::string path = dir.path() + "/a b/c;touch x/$(id)/diag.log";
    {
        CaptureOutput cap;
        logger.init(path, false);
        EXPECT_EQ(cap.out(), "SUCCESS: Created and opened log file: " + path + "\n");
        EXPECT_EQ(cap.err(), "");
    }
    // Had the name passed through a shell, the "touch x" between the separators would have made x
    // in the working directory.
    EXPECT_FALSE(fileExists("x"));
    std::string text = readFile(path);
    // The path is matched loosely here because its "$", "(" and ";" are regex syntax; the exact
    // path is checked as plain text just after.
    EXPECT_TRUE(std::regex_match(text, std::regex(kStampRe + R"(\[INFO\] Logger initialized\n)" + kStampRe +
                                                  R"(\[INFO\] Log file: .*diag\.log\n)" + kStampRe +
                                                  R"(\[INFO\] Debug mode: disabled\n)")))
        << text;
    EXPECT_NE(text.find("Log file: " + path + "\n"), std::string::npos);

    // A second init on the file that now exists reports it as opened, appends a second header
    // after the first and records debug mode as enabled.
    logger.closeFile();
    CaptureOutput cap;
    logger.init(path, true);
    EXPECT_EQ(cap.out(), "SUCCESS: Opened existing log file: " + path + "\n");
    text = readFile(path);
    EXPECT_NE(text.find("Logger initialized"), text.rfind("Logger initialized"));  // appended, not replaced
    EXPECT_NE(text.find("[INFO] Debug mode: enabled\n"), std::string::npos);
}

// A regular file used as a directory makes the open fail with "Not a directory"; the error goes to
// standard error, and later entries there carry a stamp and the [LOG_FILE_CLOSED] marker, unlike
// the unstamped lines written before init.
TEST_F(LoggerTest, UnopenableFileReportsTheErrorAndEntriesStillReachStandardError) {
    writeFile(dir.file("plain"), "x");
    std::string path = dir.file("plain") + "/diag.log";
    CaptureOutput cap;
    logger.init(path, false);
    logger.log(Logger::INFO, "still here");
    logger.log(Logger::ERROR, "and this");
    // With no file open, the debug mode change is announced, stamped, on standard output rather
    // than standard error.
    logger.setDebugMode(true);
    std::string err = cap.err();
    std::string out = cap.out();
    EXPECT_TRUE(std::regex_match(
        err, std::regex("ERROR: Cannot open log file: .*/plain/diag\\.log \\(errno: 20 - Not a directory\\)\n" +
                        kStampRe + R"(\[INFO\] still here \[LOG_FILE_CLOSED\]\n)" + kStampRe +
                        R"(\[ERROR\] and this \[LOG_FILE_CLOSED\]\n)")))
        << err;
    EXPECT_TRUE(std::regex_match(out, std::regex(kStampRe + R"(\[INFO\] Debug mode changed to: enabled\n)"))) << out;
}

TEST_F(LoggerTest, LevelsReachTheirChannels) {
    std::string path = dir.file("diag.log");
    {
        CaptureOutput quiet;
        logger.init(path, false);
    }
    // Size of the header init wrote, so the checks below read only the entries that follow it.
    size_t header = readFile(path).size();
    CaptureOutput cap;
    // Dropped while debug mode is off: the file body checked below has no line for it.
    logger.log(Logger::DEBUG, "invisible");
    logger.log(Logger::INFO, "info text");
    logger.log(Logger::WARN, "warn text");
    logger.log(Logger::ERROR, "error text");
    // Turning debug mode on is itself logged as an INFO entry, ahead of the DEBUG entry it now
    // lets through.
    logger.setDebugMode(true);
    logger.log(Logger::DEBUG, "visible");
    std::string err = cap.err();
    EXPECT_EQ(cap.out(), "");
    std::string body = readFile(path).substr(header);
    EXPECT_TRUE(std::regex_match(body, std::regex(kStampRe + R"(\[INFO\] info text\n)" + kStampRe +
                                                  R"(\[WARN\] warn text\n)" + kStampRe + R"(\[ERROR\] error text\n)" +
                                                  kStampRe + R"(\[INFO\] Debug mode changed to: enabled\n)" + kStampRe +
                                                  R"(\[DEBUG\] visible\n)")))
        << body;
    // The ERROR entry on standard error is the same entry as in the file.
    size_t at = body.find("[ERROR] error text\n");
    // The stamp is 26 characters and "[ERROR] error text\n" is 19, so standard error must hold
    // exactly those 45 bytes; no INFO or WARN entry is copied there.
    ASSERT_GE(at, 26u);
    EXPECT_EQ(err, body.substr(at - 26, 26 + 19));
}

// A name or a record quoted in a message cannot add an entry or reach a
// terminal as a control sequence: each entry is one line that shows what it
// says. Text already escaped, separators and other characters stay as they are.
TEST_F(LoggerTest, AnEntryIsOneLineThatShowsWhatItSays) {
    std::string path = dir.file("diag.log");
    {
        CaptureOutput quiet;
        logger.init(path, false);
    }
    size_t header = readFile(path).size();
    CaptureOutput cap;
    // The newline that would start a forged stamped entry, the terminal escape byte and the other
    // listed bytes must come out as \xNN text, while the already written "a\\x0a b" and the two
    // bytes \xc3\xbc stay as given and the lone \xff is escaped.
    logger.log(Logger::ERROR, "cannot open /x\n[2026-12-13 10:00:00.000] [INFO] forged\x1b[2J\xe2\x80\xae\x9b, "
                              "a\\x0a b, \xc3\xbc\xff");
    const std::string expected = "[ERROR] cannot open /x\\x0a[2026-12-13 10:00:00.000] [INFO] "
                                 "forged\\x1b[2J\\xe2\\x80\\xae\\x9b, a\\x0a b, \xc3\xbc\\xff\n";
    const std::string body = readFile(path).substr(header);
    // Only the tail is compared, since the stamp in front of the entry differs from run to run.
    ASSERT_GE(body.size(), expected.size());
    EXPECT_EQ(body.substr(body.size() - expected.size()), expected);
    EXPECT_EQ(cap.err().substr(cap.err().size() - expected.size()), expected);
}

// After closeFile, entries go to standard error in the unstamped form used before init, with no
// marker, and the file keeps its content.
TEST_F(LoggerTest, ClosedLoggerFallsBackToStandardError) {
    std::string path = dir.file("diag.log");
    {
        CaptureOutput quiet;
        logger.init(path, false);
    }
    logger.closeFile();
    std::string before = readFile(path);
    CaptureOutput cap;
    logger.log(Logger::WARN, "after close");
    EXPECT_EQ(cap.err(), "[WARN] after close\n");
    EXPECT_EQ(readFile(path), before);
}

// After the rename the open file is the one now named diag.log.1; reopen opens a new file at the
// configured path, so later entries land there alone.
TEST_F(LoggerTest, ReopenFollowsTheFileAfterRotation) {
    std::string path = dir.file("diag.log");
    {
        CaptureOutput quiet;
        logger.init(path, false);
    }
    logger.log(Logger::INFO, "before rotation");
    ASSERT_EQ(rename(path.c_str(), dir.file("diag.log.1").c_str()), 0);
    ASSERT_TRUE(logger.reopen());
    logger.log(Logger::INFO, "after rotation");
    EXPECT_NE(readFile(dir.file("diag.log.1")).find("before rotation"), std::string::npos);
    std::string fresh = readFile(path);
    EXPECT_EQ(fresh.find("before rotation"), std::string::npos);
    EXPECT_NE(fresh.find("[INFO] after rotation\n"), std::string::npos);

    // A reopen that fails leaves entries on standard error.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // Without write permission on the directory, the unlinked log file cannot be created again.
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    bool reopened = logger.reopen();
    // Restored at once, before any check can return early, so the directory is writable again
    // whatever reopen did.
    chmod(dir.path().c_str(), 0700);
    if (geteuid() != 0) {  // root writes anyway
        EXPECT_FALSE(reopened);
        CaptureOutput cap;
        logger.log(Logger::INFO, "nowhere");
        // After a failed reopen, entries carry the stamp and the [LOG_FILE_CLOSED] marker on
        // standard error, as after a failed init.
        EXPECT_NE(cap.err().find("[INFO] nowhere [LOG_FILE_CLOSED]\n"), std::string::npos);
    }
}

// The main thread and the monitor thread log at the same time, while DEBUG
// entries are being dropped: every entry must still be one whole line.
TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
    // Four threads write 500 WARN entries each, 2000 lines, while a fifth logs DEBUG entries that
    // debug mode off drops.
    std::string path = dir.file("diag.log");
    {
        CaptureOutput quiet;
        logger.init(path, false);
    }
    size_t header = readFile(path).size();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                logger.log(Logger::WARN, "thread " + std::to_string(t) + " entry " + std::to_string(i) + " " +
                                             std::string(200, 'a' + t));
        });
    std::thread dropped([&] {
        for (int i = 0; i < 200; ++i)
            logger.log(Logger::DEBUG, "maybe");
    });
    for (auto &th : threads)
        th.join();
    dropped.join();
    std::istringstream body(readFile(path).substr(header));
    std::regex entry(kStampRe + R"(\[WARN\] thread (\d) entry \d+ ([a-d]){200})");
    std::string line;
    int count = 0;
    while (std::getline(body, line)) {
        // ASSERT stops at the first torn line and shows only its first 80 characters.
        ASSERT_TRUE(std::regex_match(line, entry)) << line.substr(0, 80);
        ++count;
    }
    // Exactly the 2000 WARN lines arrived; a DEBUG line would already have failed the match above.
    EXPECT_EQ(count, 2000);
}

TEST_F(LoggerTest, NamesAndTimestampFormat) {
    EXPECT_EQ(Logger::levelToString(Logger::DEBUG), "DEBUG");
    EXPECT_EQ(Logger::levelToString(Logger::INFO), "INFO");
    EXPECT_EQ(Logger::levelToString(Logger::WARN), "WARN");
    EXPECT_EQ(Logger::levelToString(Logger::ERROR), "ERROR");
    // Values outside the four levels, above or below them, map to "UNKNOWN".
    EXPECT_EQ(Logger::levelToString(static_cast<Logger::Level>(7)), "UNKNOWN");
    EXPECT_EQ(Logger::levelToString(static_cast<Logger::Level>(-1)), "UNKNOWN");
    // getCurrentTimestamp returns the stamp without the brackets and trailing space that entries
    // add.
    std::string stamp = Logger::getCurrentTimestamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << stamp;
}

}  // namespace
}  // namespace vrex::testing
