// The configuration file: keys, defaults, and bad lines that must be named
// and skipped.
#include "program/config.h"
#include "test_util.h"

#include <sys/stat.h>

namespace vrex::testing {
namespace {

TEST(ConfigTest, DefaultsWhenEmptyOrMissing) {
    std::vector<std::string> warnings;
    // Empty text sets no key, so every field keeps its default.
    Config c = parseConfig("", &warnings);
    EXPECT_EQ(c.inputLog, "/var/log/vrex_audit.log");
    EXPECT_EQ(c.outputLog, "/var/log/zorva_container.log");
    EXPECT_FALSE(c.debug);
    // An empty positionFile is the default; the other tests treat it as no position file being
    // set.
    EXPECT_EQ(c.positionFile, "");
    TempDir dir;
    c = loadConfig(dir.file("absent.conf"), &warnings);
    EXPECT_EQ(c.outputLog, "/var/log/zorva_container.log");
    // The vector is checked after both calls, so neither parsing empty text nor a missing file may
    // add a warning.
    EXPECT_TRUE(warnings.empty());
}

TEST(ConfigTest, KeysCommentsAndBlanks) {
    std::vector<std::string> warnings;
    // The text mixes leading spaces and a tab before keys, spaces around '=', a CRLF ending and a
    // '#' after a value.
    Config c = parseConfig("# converter\n"
                           "\n"
                           "  input_log =  /var/log/in put.log  \r\n"
                           "output_log=/tmp/out.log\n"
                           "\tdebug = true\n"
                           "position_file = /var/lib/vrex/pos # kept as written\n"
                           "   # indented comment\n",
                           &warnings);
    // Whitespace around the value and the '\r' are trimmed, but the space inside the path is kept.
    EXPECT_EQ(c.inputLog, "/var/log/in put.log");
    EXPECT_EQ(c.outputLog, "/tmp/out.log");
    EXPECT_TRUE(c.debug);
    // A '#' is a comment only at the start of a line (after indentation). After a value it stays
    // part of the path.
    EXPECT_EQ(c.positionFile, "/var/lib/vrex/pos # kept as written");
    // warnings.front() is evaluated only when the expectation fails, that is when the vector is
    // not empty.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    // A null warnings pointer is accepted; when a key appears twice, the later line's value is
    // used.
    EXPECT_FALSE(parseConfig("debug = true\ndebug = false", nullptr).debug);  // the last line wins
}

// A key set again is named with both lines, whatever the value; the last
// setting applies, and a different value marks the key as conflicting
// (once). Unknown keys are only unknown.
TEST(ConfigTest, AKeySetAgainIsNamedWithBothLines) {
    struct Case {
        const char *text;
        std::vector<std::string> warnings;
        std::vector<std::string> conflicting;
        bool seal;
    } cases[] = {
        {"seal = true\nseal = false",
         {"line 2: seal is set again, after line 1 (to another value); the setting on line 2 applies: "
          "\"seal = false\""},
         {"seal"},
         false},
        {"seal = true\n# same\n  seal=true",
         {"line 3: seal is set again, after line 1 (to the same value); the setting on line 3 applies: "
          "\"seal=true\""},
         {},
         true},
        {"input_log = /a\ninput_log = /b\ninput_log = /a\nseal = maybe\nseal = true",
         {"line 2: input_log is set again, after line 1 (to another value); the setting on line 2 applies: "
          "\"input_log = /b\"",
          "line 3: input_log is set again, after line 2 (to another value); the setting on line 3 applies: "
          "\"input_log = /a\"",
          "line 4: not understood: seal takes \"true\" or \"false\": \"seal = maybe\"",
          "line 5: seal is set again, after line 4 (to another value); the setting on line 5 applies: "
          "\"seal = true\""},
         {"input_log", "seal"},
         true},
        {"colour = red\ncolour = blue",
         {"line 1: ignored, unknown key: \"colour = red\"", "line 2: ignored, unknown key: \"colour = blue\""},
         {},
         false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> warnings;
        const Config config = parseConfig(c.text, &warnings);
        // parseConfig's warnings carry no file name; loadConfig adds the path in front, as the
        // last test shows.
        EXPECT_EQ(warnings, c.warnings) << c.text;
        EXPECT_EQ(config.conflictingKeys, c.conflicting) << c.text;
        EXPECT_EQ(config.seal, c.seal) << c.text;
    }
}

TEST(ConfigTest, BadLinesAreNamedAndSkipped) {
    std::vector<std::string> warnings;
    Config c = parseConfig("output_log = /ok.log\n"
                           "colour = blue\n"
                           "just words\n"
                           "= value\n"
                           "debug = yes\n"
                           "input_log =\n",
                           &warnings);
    // A good line is applied even when bad lines follow it.
    EXPECT_EQ(c.outputLog, "/ok.log");
    // "input_log =" is rejected as an empty path, so the default stays rather than being replaced
    // by an empty string.
    EXPECT_EQ(c.inputLog, "/var/log/vrex_audit.log");
    EXPECT_FALSE(c.debug);
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings[0], "line 2: ignored, unknown key: \"colour = blue\"");
    EXPECT_EQ(warnings[1], "line 3: ignored, not a \"key = value\" line: \"just words\"");
    EXPECT_EQ(warnings[2], "line 4: ignored, no key before \"=\": \"= value\"");
    EXPECT_EQ(warnings[3], "line 5: ignored, debug takes \"true\" or \"false\": \"debug = yes\"");
    EXPECT_EQ(warnings[4], "line 6: ignored, empty path: \"input_log =\"");
    // Binary junk is a malformed line, not a crash.
    warnings.clear();
    // The length is given explicitly because the text begins with a NUL; the const char*
    // constructor would stop there and yield an empty string. The five bytes form one malformed
    // line, so exactly one warning is expected.
    parseConfig(std::string("\0\xff=\x01\n", 5), &warnings);
    EXPECT_EQ(warnings.size(), 1u);
}

TEST(ConfigTest, StopTimeoutTakesWholeSecondsFromOneToSixty) {
    EXPECT_EQ(parseConfig("", nullptr).stopTimeout, std::chrono::seconds(10));
    EXPECT_EQ(parseConfig("stop_timeout = 1", nullptr).stopTimeout, std::chrono::seconds(1));
    EXPECT_EQ(parseConfig("stop_timeout = 60", nullptr).stopTimeout, std::chrono::seconds(60));
    // Each value is rejected in a different way: 0 and 61 lie outside 1..60, "010" has a leading
    // zero, "-1" and "+5" carry signs, "5s" has a unit, the empty value has no digits, and the
    // last number is too large for a 64-bit integer.
    for (const char *bad : {"0", "61", "010", "-1", "+5", "5s", "", "99999999999999999999"}) {
        std::vector<std::string> warnings;
        Config c = parseConfig(std::string("stop_timeout = ") + bad, &warnings);
        // A rejected value leaves the 10-second default and gives exactly one warning.
        EXPECT_EQ(c.stopTimeout, std::chrono::seconds(10)) << bad;
        ASSERT_EQ(warnings.size(), 1u) << bad;
        EXPECT_NE(warnings[0].find("stop_timeout takes a whole number of seconds from 1 to 60"), std::string::npos);
    }
}

// A seal value that is not understood is no silent "off": the daemon
// refuses to start on it.
TEST(ConfigTest, SealTakesTrueOrFalseAndAnIntervalFromOneToThreeThousandSixHundredSeconds) {
    EXPECT_FALSE(parseConfig("", nullptr).seal);
    EXPECT_EQ(parseConfig("", nullptr).sealInterval, std::chrono::seconds(60));
    struct Case {
        const char *text;
        bool seal, invalid;
        long interval;
        std::size_t warnings;
    } cases[] = {
        {"seal = true\nseal_interval = 1", true, false, 1, 0},
        {"seal = false\nseal_interval = 3600", false, false, 3600, 0},
        {"seal = yes", false, true, 60, 1},
        {"seal = True", false, true, 60, 1},
        {"seal = true\nseal = on", false, true, 60, 2},
        {"seal = true\nseal_interval = 3601", true, false, 60, 1},
        {"seal_interval = 0", false, false, 60, 1},
        {"seal_interval = 1m", false, false, 60, 1},
    };
    // Reading the cases: "True" is refused, so matching is case-sensitive. In "seal = true\nseal =
    // on" the later unreadable value leaves seal false and marked invalid, with two warnings (the
    // refused value and the key set again). An interval of 3601 falls back to 60 without turning
    // seal off.
    for (const Case &c : cases) {
        std::vector<std::string> warnings;
        const Config config = parseConfig(c.text, &warnings);
        EXPECT_EQ(config.seal, c.seal) << c.text;
        EXPECT_EQ(config.sealInvalid, c.invalid) << c.text;
        EXPECT_EQ(config.sealInterval, std::chrono::seconds(c.interval)) << c.text;
        EXPECT_EQ(warnings.size(), c.warnings) << c.text;
    }
}

TEST(ConfigTest, RuntimeSocketIsNoneByDefaultAndItsTimeoutFromOneToOneThousandMilliseconds) {
    EXPECT_EQ(parseConfig("", nullptr).runtimeSocket, "");
    EXPECT_EQ(parseConfig("", nullptr).runtimeTimeout, std::chrono::milliseconds(50));
    struct Case {
        const char *text;
        const char *socket;
        long timeout;
        std::size_t warnings;
    } cases[] = {
        {"runtime_socket = /run/podman/podman.sock\nruntime_timeout_ms = 1", "/run/podman/podman.sock", 1, 0},
        {"runtime_socket = /run/docker.sock\nruntime_socket = none", "", 50, 1},
        {"runtime_socket =", "", 50, 1},
        {"runtime_timeout_ms = 1000", "", 1000, 0},
        {"runtime_timeout_ms = 1001", "", 50, 1},
        {"runtime_timeout_ms = 0", "", 50, 1},
        {"runtime_timeout_ms = 50ms", "", 50, 1},
    };
    for (const Case &c : cases) {
        std::vector<std::string> warnings;
        const Config config = parseConfig(c.text, &warnings);
        // "none" clears a socket set on an earlier line; the single warning is the key set again.
        // "runtime_socket =" is refused and leaves the empty default.
        EXPECT_EQ(config.runtimeSocket, c.socket) << c.text;
        EXPECT_EQ(config.runtimeTimeout, std::chrono::milliseconds(c.timeout)) << c.text;
        EXPECT_EQ(warnings.size(), c.warnings) << c.text;
    }
}

TEST(ConfigTest, UnreadableFileGivesDefaultsAndAWarning) {
    TempDir dir;
    std::vector<std::string> warnings;
    // Passing a directory gives a read failure, which yields the defaults and one warning naming
    // the reason.
    Config c = loadConfig(dir.path(), &warnings);
    EXPECT_EQ(c.outputLog, "/var/log/zorva_container.log");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "cannot read configuration " + dir.path() + ": is a directory; using the defaults");

    // A FIFO with no writer reads as empty instead of holding the start up.
    ASSERT_EQ(mkfifo(dir.file("fifo.conf").c_str(), 0600), 0);
    warnings.clear();
    // Reading a FIFO that has no writer returns at once as empty text, so the defaults apply with
    // no warning.
    c = loadConfig(dir.file("fifo.conf"), &warnings);
    EXPECT_FALSE(c.debug);
    EXPECT_TRUE(warnings.empty());

    // At most 1 MiB is read: a larger file is refused whole.
    std::string big = "debug = true\n" + std::string((1 << 20) - 13 - 1, '#') + "\n";
    // The file is 13 + (1048576 - 14) + 1 = 1048576 bytes, exactly 1 MiB, so it is still read and
    // debug is set.
    writeFile(dir.file("big.conf"), big);
    warnings.clear();
    EXPECT_TRUE(loadConfig(dir.file("big.conf"), &warnings).debug);
    EXPECT_TRUE(warnings.empty());
    // One byte more (1048577) and the whole file is refused, so debug falls back to false. The
    // vector is still empty from the check above.
    writeFile(dir.file("big.conf"), big + "\n");
    EXPECT_FALSE(loadConfig(dir.file("big.conf"), &warnings).debug);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "cannot read configuration " + dir.file("big.conf") + ": larger than 1 MiB; using the defaults");

    writeFile(dir.file("c.conf"), "debug = true\nbogus\n");
    warnings.clear();
    c = loadConfig(dir.file("c.conf"), &warnings);
    EXPECT_TRUE(c.debug);
    ASSERT_EQ(warnings.size(), 1u);
    // A warning from a loaded file is prefixed with the file's path, then the same "line N:" text
    // that parseConfig gives.
    EXPECT_EQ(warnings[0], dir.file("c.conf") + ": line 2: ignored, not a \"key = value\" line: \"bogus\"");
}

}  // namespace
}  // namespace vrex::testing
