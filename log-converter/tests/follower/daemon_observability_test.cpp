// The real daemon's JSON Lines output, its counts and its metrics, in the
// test sandbox: a burst with repeats for several containers comes out as
// parseable objects whose events and counted repeats add up to the records
// fed, as batch mode writes them, across a kill too; the metrics file reads
// through the node exporter's textfile collector; a change of format across
// a kill loses and repeats nothing.
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

namespace vrex::testing {
namespace {

const std::string kMetricsDir = "/var/lib/prometheus/node-exporter";
const std::string kMetricsFile = kMetricsDir + "/vrex-log-converter.prom";
const std::string kBinary = VREX_DAEMON_BINARY;

bool onPath(const std::string &program) { return runProcess({"sh", "-c", "command -v " + program}).exitCode == 0; }

// The total of a regex's first group over text.
std::uint64_t sumOf(const std::string &text, const std::regex &pattern) {
    std::uint64_t total = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        total += std::stoull((*it)[1]);
    return total;
}

std::size_t occurrences(const std::string &text, const std::string &fragment) {
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

std::vector<std::string> linesOf(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The node exporter with only its textfile collector, on a free port of
// 127.0.0.1; stopped by its id.
class NodeExporter {
public:
    bool start() {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        ::close(probe);
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
            const std::string dir = "--collector.textfile.directory=" + kMetricsDir;
            ::execlp("prometheus-node-exporter", "prometheus-node-exporter", listen.c_str(),
                     "--collector.disable-defaults", "--collector.textfile", dir.c_str(), nullptr);
            ::_exit(127);
        }
        return pid_ > 0 && waitUntil([this] { return !get().empty(); }, 10s);
    }
    ~NodeExporter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The body of GET /metrics, "" when it cannot be had.
    std::string get() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            writeAllTo(fd, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
            char buf[65536];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const std::size_t body = reply.find("\r\n\r\n");
        return reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") != std::string::npos && body != std::string::npos
                   ? reply.substr(body + 4)
                   : std::string();
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

class DaemonObservabilityTest : public DaemonTest {
protected:
    void writeJsonConfig(const std::string &format, const std::string &metrics, bool withPosition = false) {
        writeConfig(withPosition);
        appendText(config_, "output_format = " + format + "\nmetrics_file = " + metrics + "\n");
    }
};

TEST_F(DaemonObservabilityTest, JsonBurstAddsUpAndItsMetricsReachTheCollector) {
    for (const char *program : {"jq", "promtool", "prometheus-node-exporter"})
        if (!onPath(program))
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
    std::filesystem::create_directories(kMetricsDir);
    std::filesystem::permissions(kMetricsDir, std::filesystem::perms(0755));
    std::filesystem::remove(kMetricsFile);
    appendText(input_, "");
    writeJsonConfig("json", kMetricsFile);
    Daemon daemon(config_, stderr_);
    ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);

    // Four containers; each key (container, path, second) comes twice.
    // As they stand in the record: bare, quoted, holding a bidirectional control.
    const std::vector<std::string> ids = {kContainerId, std::string(64, 'a'), "\"c 2\"",
                                          "c\xe2\x80\xae"
                                          "3"};
    constexpr int kRecords = 2000;
    std::string text;
    int unknown = 0, ambiguous = 0;
    for (int i = 0; i < kRecords; ++i) {
        const std::string stamp = std::to_string(1796638780 + i / 40) + "." + std::to_string(i % 1000);
        const std::string &id = ids[static_cast<std::size_t>(i % 4)];
        text += avcLine(id, "write", "\"/data/f" + std::to_string(i / 8) + "\"", "denied", stamp) + "\n";
        if (i % 100 == 0) {
            text += avcLine(kContainerId, "open", "\"/x\"", "denied", stamp) + "\n";
            ++unknown;
        }
        if (i % 250 == 0) {
            text += avcLine(kContainerId) + " container_id=" + kContainerId + "\n";
            ++ambiguous;
        }
        if (i % 50 == 0)
            text += noiseLine(static_cast<std::uint64_t>(i)) + "\n";
    }
    appendText(input_, text);
    EXPECT_TRUE(waitUntil(
        [&] { return linesOf(readOrEmpty(output_), "{\"record\":\"event\"").size() == std::size_t{kRecords / 2}; },
        30s));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);

    const std::string written = readOrEmpty(output_);
    const auto events = linesOf(written, "{\"record\":\"event\"");
    const auto repeats = linesOf(written, "{\"record\":\"repeats\"");
    EXPECT_EQ(events.size() + repeats.size(), linesOf(written, "").size()) << "only events and repeats records";
    // Every line parses, with either parser.
    auto jq = runProcess({"jq", "-c", "-e", ".record", output_});
    EXPECT_EQ(jq.exitCode, 0) << jq.err;
    EXPECT_EQ(linesOf(jq.out, "\"").size(), events.size() + repeats.size());
    auto python = runProcess({"python3", "-c",
                              "import json,sys\n"
                              "objs=[json.loads(l) for l in open(sys.argv[1],encoding='utf-8')]\n"
                              "print(len({o['container_id'] for o in objs if o['record']=='repeats'}))",
                              output_});
    EXPECT_EQ(python.exitCode, 0) << python.err;
    EXPECT_EQ(python.out, "4\n") << "one repeats record per container";
    // Written events and counted repeats are the container records fed,
    // those skipped aside.
    const std::uint64_t counted = sumOf(written, std::regex("\"count\":([0-9]+)"));
    EXPECT_EQ(events.size() + counted, static_cast<std::uint64_t>(kRecords));
    EXPECT_EQ(counted, static_cast<std::uint64_t>(kRecords / 2));

    // Batch mode writes the same events, numbered alike (this daemon's first
    // run numbers from 1 too) in a stream of its own.
    const std::string batch = dir_->file("batch.json");
    auto converted = runProcess({kBinary, "--convert", input_, "--output", batch, "--format", "json"});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    const std::regex streamValue("\"stream\":\"([0-9a-f]{32})\"");
    const auto streamsOf = [&streamValue](const std::string &text) {
        std::set<std::string> streams;
        for (auto m = std::sregex_iterator(text.begin(), text.end(), streamValue); m != std::sregex_iterator(); ++m)
            streams.insert((*m)[1].str());
        return streams;
    };
    const auto withoutStream = [&streamValue](std::vector<std::string> lines) {
        for (std::string &line : lines)
            line = std::regex_replace(line, streamValue, "\"stream\":\"\"");
        return lines;
    };
    const std::string batchText = readOrEmpty(batch);
    const std::set<std::string> daemonStreams = streamsOf(written), batchStreams = streamsOf(batchText);
    ASSERT_EQ(daemonStreams.size(), 1u);
    ASSERT_EQ(batchStreams.size(), 1u);
    EXPECT_NE(daemonStreams, batchStreams);
    EXPECT_EQ(withoutStream(linesOf(batchText, "{\"record\":\"event\"")), withoutStream(events));
    EXPECT_EQ(withoutStream(linesOf(batchText, "{\"record\":\"repeats\"")), withoutStream(repeats));

    // The metrics file, through the collector, with this run's values.
    auto check = runProcess({"promtool", "check", "metrics"}, readOrEmpty(kMetricsFile));
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "");
    NodeExporter exporter;
    ASSERT_TRUE(exporter.start());
    const std::string scraped = exporter.get();
    const std::string prefix = "vrex_log_converter_";
    for (const std::string &sample :
         {prefix + "events_written_total{event=\"filectl\",status=\"enforcing\"} " + std::to_string(events.size()),
          prefix + "events_written_total{event=\"netctl\",status=\"permissive\"} 0",
          prefix + "repeats_suppressed_total " + std::to_string(counted),
          prefix + "records_skipped_total{reason=\"unknown_event\"} " + std::to_string(unknown),
          prefix + "records_skipped_total{reason=\"two_container_ids\"} " + std::to_string(ambiguous),
          prefix + "records_skipped_total{reason=\"line_too_long\"} 0",
          prefix + "lines_read_total " + std::to_string(linesOf(text, "").size()), prefix + "input_lag_bytes 0",
          prefix + "info{version=\""})
        EXPECT_NE(scraped.find(sample), std::string::npos) << sample << "\n" << scraped.substr(0, 4000);
    // The last event written: the first of the last key's pair, record 1995.
    const std::string last = "\n" + prefix + "last_event_timestamp_seconds ";
    const std::size_t at = scraped.find(last);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::strtod(scraped.c_str() + at + last.size(), nullptr), 1796638829.995, 0.0005);
}

// The format changed between a killed run and the next: the replay finds
// the events the killed run wrote in the line format, and the log goes on
// in JSON from the next event.
TEST_F(DaemonObservabilityTest, FormatChangeAcrossAKillLosesAndRepeatsNothing) {
    appendText(input_, "");
    writeConfig(true);
    auto daemon = std::make_unique<Daemon>(config_, stderr_);
    ASSERT_TRUE(daemon->start()) << readOrEmpty(stderr_);
    Seqs expected = appendRange(input_, 0, 100);
    EXPECT_TRUE(waitForAll(expected, {output_}));
    EXPECT_TRUE(positionCovers(position_, input_));
    const std::string older = readOrEmpty(position_);
    append(expected, appendRange(input_, 100, 200));
    EXPECT_TRUE(waitForAll(expected, {output_}));
    EXPECT_TRUE(positionCovers(position_, input_));
    daemon->kill9();
    writeFile(position_, older);
    appendText(config_, "output_format = json\n");
    ASSERT_TRUE(daemon->start()) << readOrEmpty(stderr_);
    const Seqs later = appendRange(input_, 200, 260);
    append(expected, later);
    EXPECT_TRUE(
        waitUntil([&] { return readOrEmpty(output_).find("\"path\":\"/data/f259\"") != std::string::npos; }, 30s));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    // Every event once, in order, whatever its format.
    const std::string written = readOrEmpty(output_);
    Seqs order;
    static const std::regex path("path[=\":]+/data/f([0-9]+)");
    for (std::sregex_iterator it(written.begin(), written.end(), path), end; it != end; ++it)
        order.push_back(std::stoull((*it)[1]));
    EXPECT_EQ(order, expected);
    const auto json = linesOf(written, "{\"record\":\"event\"");
    EXPECT_EQ(json.size(), later.size()) << "the events after the replay, and only they, are JSON";
}

// Five identical records and a SIGKILL before the minute's repeats record:
// the counts saved with the position are written by the next run, once. A
// soft-mode container's would-deny item seen before the kill is not new
// again after it: its last-new time in the metrics stays the first record's.
TEST_F(DaemonObservabilityTest, RepeatCountsAndWouldDenyItemsSurviveASigkill) {
    appendText(input_, "");
    const std::string metrics = dir_->file("m.prom");
    writeJsonConfig("json", metrics, true);
    Daemon daemon(config_, stderr_);
    ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);
    const auto soft = [](const char *stamp) {
        return avcLine(kContainerId, "write", "\"/etc/shadow\"", "detect", stamp) + "\n";
    };
    appendText(input_, std::string() + avcLine(kContainerId) + "\n" + avcLine(kContainerId) + "\n" +
                           avcLine(kContainerId) + "\n" + avcLine(kContainerId) + "\n" + avcLine(kContainerId) + "\n" +
                           soft("1796638780.500"));
    EXPECT_TRUE(waitUntil([&] { return linesOf(readOrEmpty(output_), "{\"record\":\"event\"").size() == 2; }, 10s));
    EXPECT_TRUE(positionCovers(position_, input_));
    const std::string items = dir_->file("state/would-deny-items");
    EXPECT_TRUE(waitUntil([&] { return fileExists(items); }, 10s));
    daemon.kill9();
    ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);
    appendText(input_, soft("1796638880.250"));
    EXPECT_TRUE(waitUntil([&] { return linesOf(readOrEmpty(output_), "{\"record\":\"event\"").size() == 3; }, 10s));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_NE(readOrEmpty(metrics).find("\nvrex_log_converter_would_deny_last_new_timestamp_seconds{container_id=\"" +
                                        std::string(kContainerId) + "\",container_name=\"\"} 1796638780.500\n"),
              std::string::npos)
        << readOrEmpty(metrics);
    EXPECT_EQ(std::filesystem::status(items).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string written = readOrEmpty(output_);
    EXPECT_EQ(linesOf(written, "{\"record\":\"event\"").size(), 3u) << written;
    const auto repeats = linesOf(written, "{\"record\":\"repeats\"");
    ASSERT_EQ(repeats.size(), 1u) << written;
    EXPECT_NE(repeats[0].find("\"event\":\"filectl\",\"status\":\"enforcing\",\"count\":4,"), std::string::npos)
        << repeats[0];
}

TEST_F(DaemonObservabilityTest, AMetricsFileThatCannotBeWrittenWarnsOnceAndOneOfItsOwnFilesIsRefused) {
    appendText(input_, "");
    writeJsonConfig("json", output_);
    Daemon refused(config_, stderr_);
    EXPECT_FALSE(refused.start());
    EXPECT_NE(readOrEmpty(stderr_).find("metrics_file " + output_ + " is the output log"), std::string::npos)
        << readOrEmpty(stderr_);

    // A directory others may write to, and one that is missing: the daemon
    // runs on without metrics, saying so once.
    const std::string open = dir_->file("open");
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms(0777));
    for (const std::string &metrics : {open + "/m.prom", dir_->file("missing/m.prom")}) {
        writeJsonConfig("json", metrics);
        Daemon daemon(config_, stderr_);
        ASSERT_TRUE(daemon.start()) << readOrEmpty(stderr_);
        const Seqs expected = appendRange(input_, 0, 10);
        EXPECT_TRUE(waitUntil([&] { return linesOf(readOrEmpty(output_), "{").size() >= expected.size(); }, 10s));
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
        const std::string log = readOrEmpty(kDiagnosticLog);
        EXPECT_EQ(occurrences(log, "No metrics: "), 1u) << log;
        EXPECT_FALSE(fileExists(metrics));
        writeFile(kDiagnosticLog, "");
        writeFile(output_, "");
    }
}

}  // namespace
}  // namespace vrex::testing
