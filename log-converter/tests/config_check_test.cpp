// --check-config: each kind of problem a configuration can have gives its own
// line and the right exit status, all of them at once, and nothing is
// created or changed by looking.
#include "program/config_check.h"
#include "test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

namespace vrex::testing {
namespace {

// Every name under dir with its type and mode: what a check must leave as
// it found it.
std::string snapshot(const std::string &dir) {
    // Each entry gives one line with its path, its mode in octal and its size in decimal, so a
    // chmod, a truncation or a new or removed name made by the check changes the text.
    std::ostringstream out;
    // The overload without an error_code throws std::filesystem::filesystem_error on a failed
    // walk. The comparison relies on two walks of an unchanged directory listing names in the same
    // order.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Zero-initialised, so if lstat fails (its result is not checked) the line shows mode 0
        // and size 0 rather than stale values.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // The value comes from lstat, so a symbolic link is described as the link itself and is
        // not followed. A regular file with mode 0600 prints as 100600.
        out << entry.path().string() << ' ' << std::oct << st.st_mode << ' ' << std::dec << st.st_size << '\n';
    }
    return out.str();
}

// getline drops each '\n' and still returns a last line that has none. Empty text gives no lines,
// which is what the cases that expect a silent standard error compare against.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ConfigCheck, EachProblemIsOneLineAndOnlyErrorsMakeItUnusable) {
    const std::string kError = "vrex-log-converter: error: ", kWarning = "vrex-log-converter: warning: ";
    struct Case {
        const char *what;
        // Config lines after input_log and output_log in D (the case's
        // directory, "@" in the text); arrange prepares D.
        std::string config;
        // Runs after c.conf is written and before the first snapshot, so whatever it creates
        // counts as the state the check must leave alone.
        std::function<void(const std::string &d)> arrange;
        // As the cases show, warnings alone leave the status at 0 and any error makes it 1.
        int status;
        // Each line of standard error starts with its entry, in order.
        std::vector<std::string> lines;
    };
    const auto none = [](const std::string &) {};
    const Case cases[] = {
        {"clean, the position's directory made by the start", "position_file = @/state/pos\nmetrics_file = @/m.prom\n",
         none, 0, {}},
        {"unknown key, bad values, an escape in a line",
         "colour = blue\ndebug = yes\nstop_timeout = 0\nnonsense\x1b[31m\n", none, 0,
         {kWarning + "@/c.conf: line 3: ignored, unknown key: \"colour = blue\"",
          kWarning + "@/c.conf: line 4: ignored, debug takes \"true\" or \"false\"",
          kWarning + "@/c.conf: line 5: ignored, stop_timeout takes",
          kWarning + "@/c.conf: line 6: ignored, not a \"key = value\" line: \"nonsense\\x1b[31m\""}},
        {"the audit log's directory missing", "input_log = @/audit/in.log\n", none, 0,
         {kWarning + "input_log @/audit/in.log: its directory @/audit does not exist"}},
        {"the audit log a directory, the event log a FIFO", "input_log = @\n",
         [](const std::string &d) { ASSERT_EQ(::mkfifo((d + "/out.log").c_str(), 0600), 0); }, 1,
         {kError + "input_log @ is not a regular file", kError + "output_log @/out.log is not a regular file"}},
        {"input is the event log", "input_log = @/out.log\n", none, 1,
         {kError + "input_log @/out.log is the output log @/out.log"}},
        {"the event log's directory writable by others", "output_log = @/open/out.log\n",
         [](const std::string &d) {
             // mkdir's mode is cut by the umask, but chmod's is not, so chmod is what makes the
             // directory truly writable by others (0777).
             ASSERT_EQ(::mkdir((d + "/open").c_str(), 0700), 0);
             ASSERT_EQ(::chmod((d + "/open").c_str(), 0777), 0);
         },
         1, {kError + "output_log @/open/out.log: "}},
        {"an event log open to writes, tightened at the start", "",
         [](const std::string &d) {
             writeFile(d + "/out.log", "");
             // The explicit chmod sets 0666 whatever the umask left on the file writeFile created.
             ASSERT_EQ(::chmod((d + "/out.log").c_str(), 0666), 0);
         },
         0, {kWarning + "output_log @/out.log may be written by group or others; the start takes that away"}},
        {"position file: two levels missing", "position_file = @/a/b/pos\n", none, 1,
         {kError + "position_file @/a/b/pos: @/a/b does not exist and cannot be made: @/a: No such file"}},
        {"position file: a link", "position_file = @/pos\n",
         [](const std::string &d) { ASSERT_EQ(::symlink("/etc/passwd", (d + "/pos").c_str()), 0); }, 1,
         {kError + "position_file @/pos is a symbolic link"}},
        {"position file: readable by others", "position_file = @/pos\n",
         [](const std::string &d) {
             writeFile(d + "/pos", "");
             // 0644 makes the file readable by group and others, which gives a warning but not an
             // error (status 0).
             ASSERT_EQ(::chmod((d + "/pos").c_str(), 0644), 0);
         },
         0, {kWarning + "position_file @/pos is open to group or others"}},
        {"seal not understood", "seal = yes\n", none, 1,
         {kWarning + "@/c.conf: line 3: not understood: seal takes", kError + "seal takes \"true\" or \"false\""}},
        {"seal without JSON", "seal = true\nposition_file = @/pos\n", none, 1,
         {kError + "seal = true needs output_format = json and a position_file"}},
        {"seal keys beside a position in a directory others write",
         "seal = true\noutput_format = json\nposition_file = @/open/pos\n",
         [](const std::string &d) {
             ASSERT_EQ(::mkdir((d + "/open").c_str(), 0700), 0);
             ASSERT_EQ(::chmod((d + "/open").c_str(), 0777), 0);
         },
         1, {kError + "seal: the position file's directory: "}},
        {"runtime socket in a directory others write, line format",
         "runtime_socket = @/open/runtime.sock\n",
         [](const std::string &d) {
             ASSERT_EQ(::mkdir((d + "/open").c_str(), 0700), 0);
             ASSERT_EQ(::chmod((d + "/open").c_str(), 0777), 0);
         },
         1,
         {kError + "runtime_socket @/open/runtime.sock: ", kWarning + "runtime_socket is set, but the line format"}},
        {"metrics: the position file", "position_file = @/pos\nmetrics_file = @/pos\n",
         none, 1, {kError + "metrics_file @/pos is the position file @/pos"}},
        {"a key set twice alike", "debug = false\ndebug = false\n", none, 0,
         {kWarning + "@/c.conf: line 4: debug is set again, after line 3 (to the same value)"}},
        {"a key set twice with different values", "seal = true\nseal = false\n", none, 1,
         {kWarning + "@/c.conf: line 4: seal is set again, after line 3 (to another value); the setting on line 4 "
                     "applies: \"seal = false\"",
          kError + "seal is set more than once with different values"}},
        {"metrics: directory missing", "metrics_file = @/gone/m.prom\n", none, 0,
         {kWarning + "metrics_file @/gone/m.prom: "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case keeps files from one case out of the next case's
        // snapshot and findings.
        TempDir dir;
        const std::string d = dir.path();
        auto expand = [&d](std::string text) {
            for (std::size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, d);
            return text;
        };
        // A case that names a log of its own has a comment in its place.
        const auto given = [&c](const char *key) { return c.config.find(key) != std::string::npos; };
        writeFile(d + "/c.conf", expand(std::string(given("input_log") ? "#\n" : "input_log = @/in.log\n") +
                                        (given("output_log") ? "#\n" : "output_log = @/out.log\n") + c.config));
        c.arrange(d);
        TempDir outputs;  // beside, so that the snapshot holds only the case's files
        const std::string outPath = outputs.file("out"), errPath = outputs.file("err");
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // The snapshot is taken after arrange, and the out and err files live in the other
        // TempDir, so only the check itself can change it.
        const std::string before = snapshot(d);
        EXPECT_EQ(runConfigCheck(d + "/c.conf", true, out, err), c.status);
        ::close(out);
        ::close(err);
        EXPECT_EQ(snapshot(d), before) << "the check changed the directory";
        const std::vector<std::string> lines = linesOf(readFile(errPath));
        // Each finding must be exactly one line: an extra or wrapped line fails here, before the
        // prefixes are compared.
        ASSERT_EQ(lines.size(), c.lines.size()) << readFile(errPath);
        // rfind(x, 0) == 0 is a starts-with test. This lets an expected entry such as "output_log
        // @/open/out.log: " match whatever reason text follows it.
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(expand(c.lines[i]), 0), 0u) << lines[i];
        // Standard output must begin with the config path followed by "usable" or "not usable",
        // chosen by the expected status.
        EXPECT_EQ(readFile(outPath).rfind(d + "/c.conf: " + (c.status == 0 ? "usable" : "not usable"), 0), 0u)
            << readFile(outPath);
    }
}

// A missing file named by --config is an error; the default's absence gives
// the defaults with a warning.
TEST(ConfigCheck, AMissingFileIsAnErrorOnlyWhenNamed) {
    TempDir dir;
    // true marks the path as named explicitly, so its absence is an error.
    std::vector<ConfigFinding> named = checkConfiguration(dir.file("none.conf"), true);
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.front().severity, ConfigFinding::Error);
    EXPECT_EQ(named.front().text, "configuration " + dir.file("none.conf") + " not found");
    // With false the same missing path is taken as the default location, and the first finding is
    // only a warning.
    std::vector<ConfigFinding> byDefault = checkConfiguration(dir.file("none.conf"), false);
    ASSERT_FALSE(byDefault.empty());
    EXPECT_EQ(byDefault.front().severity, ConfigFinding::Warning);
}

}  // namespace
}  // namespace vrex::testing
