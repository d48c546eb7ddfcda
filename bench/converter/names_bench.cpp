// The daemon's path from audit line to JSON event log with the containers'
// names on and off: every line through the converter, the sink and the
// writer as the daemon takes it. With names on, every event written asks the
// cache, which holds every container already (a warm-up run filled it from a
// fetcher that answers at once), so this measures the cost of the lookup and
// the members on the monitor thread, not the runtime's. Runs alternate
// between the two, on a fresh event log each; prints the median of each and
// their ratio, then the same of the conversion alone (the converter's work
// on the monitor thread, without the writes, which the names make longer).
// Run: names_bench AUDIT_LOG [runs, default 5] [directory, default .]
#include "base/logger.h"
#include "convert/log_converter.h"
#include "write/container_names.h"
#include "write/event_sink.h"
#include "write/log_writer.h"

#include "runtime_client/cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One run over the lines; the seconds it took and the events written.
double run(const std::vector<std::string_view> &lines, const std::string &dir, vrex::ContainerNames *names,
           std::uint64_t *written, std::uint64_t *missed) {
    const std::string output = dir + "/events.log";
    std::filesystem::remove(output);
    vrex::Logger logger;
    vrex::LogConverter converter(logger);
    converter.setOutputFormat(vrex::OutputFormat::Json, "bench-host");
    const auto start = Clock::now();
    vrex::LogWriter writer(logger, output, true, true);
    vrex::EventSink sink(logger, converter, writer, output);
    if (names)
        sink.setNames(*names);
    for (std::string_view line : lines)
        sink.take(line);
    sink.close();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *written = sink.counters().written.load();
    *missed = sink.counters().namesMissed.load();
    return seconds;
}

// The conversion alone: each line parsed and, when it is an event, rendered
// (and the names asked for, once per line as the sink does).
double convertOnly(const std::vector<std::string_view> &lines, vrex::ContainerNames *names, std::uint64_t *bytes) {
    vrex::Logger logger;
    vrex::LogConverter converter(logger);
    converter.setOutputFormat(vrex::OutputFormat::Json, "bench-host");
    converter.setEventNames(names);
    vrex::LogConverter::ParseResult parsed;
    std::string out;
    *bytes = 0;
    const auto start = Clock::now();
    for (std::string_view line : lines) {
        if (names)
            names->nextEvent();
        converter.parseLineInto(line, parsed);
        if (converter.convertInto(parsed, out))
            *bytes += out.size();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: names_bench AUDIT_LOG [runs] [directory]\n");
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
    // A runtime that knows every container, with names of a usual length.
    auto fetch = [](const std::string &id) {
        vrex::runtime::LookupResult r;
        r.outcome = vrex::runtime::Outcome::Found;
        r.info.id = id;
        r.info.name = "k8s_web_frontend-7d9c5b6f4-x2x9q_shop_" + id.substr(0, 8);
        r.info.imageName = "registry.example.com/shop/frontend:1.25.3";
        r.info.podName = "frontend-7d9c5b6f4-x2x9q";
        r.info.podNamespace = "shop";
        return r;
    };
    vrex::runtime::CacheOptions options;
    options.foundTtl = std::chrono::hours(1);
    vrex::ContainerNames names(std::make_unique<vrex::runtime::ContainerCache>(fetch, options),
                               std::chrono::milliseconds(1000));
    std::uint64_t writtenOff = 0, writtenOn = 0, missed = 0;
    run(lines, dir, &names, &writtenOn, &missed);  // fills the cache
    std::vector<double> off, on;
    for (int i = 0; i < runs; ++i) {
        off.push_back(run(lines, dir, nullptr, &writtenOff, &missed));
        on.push_back(run(lines, dir, &names, &writtenOn, &missed));
    }
    const auto counters = names.cache().counters();
    std::printf("lines %zu, events written %llu (names off) %llu (names on), missed in the last run %llu, "
                "containers cached %zu, fetched %llu, answered by the cache %llu\n",
                lines.size(), static_cast<unsigned long long>(writtenOff), static_cast<unsigned long long>(writtenOn),
                static_cast<unsigned long long>(missed), names.cache().size(),
                static_cast<unsigned long long>(counters.fetched), static_cast<unsigned long long>(counters.hits));
    std::printf("names off: median %.3f s\nnames on:  median %.3f s\nratio on/off: %.3f\n", median(off), median(on),
                median(on) / median(off));
    std::vector<double> convertOff, convertOn;
    std::uint64_t bytesOff = 0, bytesOn = 0;
    for (int i = 0; i < runs; ++i) {
        convertOff.push_back(convertOnly(lines, nullptr, &bytesOff));
        convertOn.push_back(convertOnly(lines, &names, &bytesOn));
    }
    std::printf("conversion alone, %llu / %llu bytes of events (names off / on)\nnames off: median %.3f s\n"
                "names on:  median %.3f s\nratio on/off: %.3f\n",
                static_cast<unsigned long long>(bytesOff), static_cast<unsigned long long>(bytesOn),
                median(convertOff), median(convertOn), median(convertOn) / median(convertOff));
    return 0;
}
