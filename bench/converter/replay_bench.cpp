// The crash replay's reading of the JSON event log: the time to compare
// 100,000 written events with the output that holds them (as a restarted
// daemon does), and the JSON reader's throughput on a large event log,
// beside the JSON library's alone.
// Run: replay_bench [MiB of event log to read, default 256] [directory]
#include "base/logger.h"
#include "identity/event_identity.h"
#include "render/json_record.h"
#include "render/event_json.h"
#include "convert/log_converter.h"
#include "write/output_replay.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An event as a container might name it: mostly plain paths, some with
// characters the writer escapes and bytes that are not UTF-8; a third are
// connections.
vrex::LogConverter::ParseResult event(std::size_t i) {
    vrex::LogConverter::ParseResult r;
    r.valid = true;
    r.second = 1765600000 + static_cast<std::int64_t>(i / 7);
    r.millisecond = static_cast<int>(i % 1000);
    r.containerId = std::string(56, 'a') + std::to_string(10000000 + i % 50);
    r.eventType = 1 + static_cast<int>(i % 3);
    r.statusType = 1 + static_cast<int>(i % 2);
    r.operation = "write";
    r.path = "/var/lib/app/data/file-" + std::to_string(i) + ".log";
    if (i % 10 == 0)
        r.path += " caf\xc3\xa9 \"q\" \\ \xff\xfe\x01\xe2\x80\xa8";
    // A connection's record: its object carries the addresses, ports and
    // protocol too.
    static const std::string connection = "type=VREX_NETCTL msg=audit(1765600000.500:7): avc:  denied  { connect } "
                                          "for pid=5230 comm=\"curl\" proc_path=\"/usr/bin/curl\" saddr=172.17.0.3 "
                                          "sport=48122 daddr=2001:db8::7 dport=443 proto=tcp container_id=c";
    if (r.eventType == 3) {
        r.recordType = 2;
        r.operation = "connect";
        r.record = connection;
    }
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::string dir = argc > 2 ? argv[2] : ".";
    vrex::Logger logger;
    vrex::LogConverter converter(logger);
    converter.setOutputFormat(vrex::OutputFormat::Json, "bench-host");

    constexpr std::size_t kEvents = 100000;
    std::vector<vrex::LogConverter::ParseResult> events;
    std::vector<std::string> json(kEvents);
    std::string log, placed;
    // Written as the daemon writes them, each with its place.
    const std::string stream = vrex::newStreamId();
    for (std::size_t i = 0; i < kEvents; ++i) {
        events.push_back(event(i));
        converter.appendJson(events.back(), json[i]);
        vrex::placeRecord(&placed, json[i], i + 1, stream);
        log.append(placed).push_back('\n');
    }
    const std::string path = dir + "/replay_bench.jsonl";
    std::ofstream(path, std::ios::binary) << log;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 1;
    vrex::ReplayState state;
    state.output = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
    state.utcOffset = 0;

    // Replay: the best of five runs over the 100,000 events.
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        vrex::OutputReplay replay;
        const auto start = Clock::now();
        replay.begin(state, path);
        for (std::size_t i = 0; i < kEvents; ++i)
            if (replay.compare(vrex::identityOf(events[i]), {}, json[i]) != vrex::OutputReplay::Match::Held) {
                std::fprintf(stderr, "event %zu not held\n", i);
                return 1;
            }
        best = std::min(best, secondsSince(start));
    }
    std::printf("replay of %zu JSON events: %.1f ms (best of 5)\n", kEvents, best * 1e3);

    // Throughput: the reader alone over a log of the size asked for, made of
    // the lines above again and again.
    std::vector<std::string_view> lines;
    std::string big;
    big.reserve(mib << 20);
    while (big.size() < (mib << 20))
        big.append(log);
    for (std::size_t at = 0; at < big.size();) {
        const std::size_t end = big.find('\n', at);
        lines.emplace_back(big.data() + at, end - at);
        at = end + 1;
    }
    // Beside it, the JSON library alone, which reads every line that is not
    // in the writer's own form (an earlier version's, one changed by hand).
    bool allRead = true;
    for (const auto &[name, reader] : {std::pair{"reader", &vrex::parseJsonRecord},
                                       std::pair{"library reader alone", &vrex::parseJsonRecordByLibrary}}) {
        vrex::EventIdentity identity;
        std::size_t read = 0;
        const auto start = Clock::now();
        for (std::string_view line : lines)
            read += reader(line, &identity, nullptr, nullptr, nullptr) == vrex::JsonRecord::Event;
        const double took = secondsSince(start), size = static_cast<double>(big.size()) / (1 << 20);
        std::printf("%s: %zu lines, %.1f MiB in %.2f s: %.0f MiB/s\n", name, read, size, took, size / took);
        allRead = allRead && read == lines.size();
    }
    std::remove(path.c_str());
    return allRead ? 0 : 1;
}
