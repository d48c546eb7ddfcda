// The daemon's path from audit line to JSON event log, with the seal on and
// off: every line of an audit log through the converter, the sink and the
// writer as the daemon takes it (each record written and its file followed),
// the seal closing an epoch every interval, as the daemon's timer would.
// Runs alternate between the two, on a fresh event log each; prints the
// median of each and their ratio.
// Run: seal_bench AUDIT_LOG [runs, default 5] [directory, default .]
#include "base/logger.h"
#include "convert/log_converter.h"
#include "write/epoch_sealer.h"
#include "write/event_sink.h"
#include "write/log_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One run over the lines; the seconds it took and the records written.
double run(const std::vector<std::string_view> &lines, const std::string &dir, bool seal, std::uint64_t *written) {
    const std::string output = dir + "/events.log";
    const std::string state = dir + "/state";
    std::filesystem::remove(output);
    std::filesystem::remove_all(state);
    std::filesystem::create_directory(state);
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
    vrex::Logger logger;
    vrex::LogConverter converter(logger);
    converter.setOutputFormat(vrex::OutputFormat::Json, "bench-host");
    const auto start = Clock::now();
    vrex::LogWriter writer(logger, output, true, true);
    vrex::EventSink sink(logger, converter, writer, output);
    if (seal) {
        std::string error;
        auto sealer = vrex::EpochSealer::open(logger, state, std::chrono::seconds(1), &error);
        if (!sealer) {
            std::fprintf(stderr, "seal_bench: %s\n", error.c_str());
            std::exit(1);
        }
        sink.setSealer(std::move(sealer));
    }
    std::size_t n = 0;
    for (std::string_view line : lines) {
        sink.take(line);
        // The daemon's timer looks at the deadline; here every 64 Ki lines.
        if ((++n & 0xffff) == 0)
            sink.sealIfDue();
    }
    sink.close();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *written = sink.counters().written.load();
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: seal_bench AUDIT_LOG [runs] [directory]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string dir = argc > 3 ? argv[3] : ".";
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        lines.emplace_back(all.data() + at, end - at);
        at = end + 1;
    }
    std::vector<double> off, on;
    std::uint64_t writtenOff = 0, writtenOn = 0;
    for (int i = 0; i < runs; ++i) {
        off.push_back(run(lines, dir, false, &writtenOff));
        on.push_back(run(lines, dir, true, &writtenOn));
    }
    std::printf("lines %zu, events written %llu (seal off) %llu (seal on)\n", lines.size(),
                static_cast<unsigned long long>(writtenOff), static_cast<unsigned long long>(writtenOn));
    std::printf("seal off: median %.3f s\nseal on:  median %.3f s\nratio on/off: %.3f\n", median(off), median(on),
                median(on) / median(off));
    return 0;
}
