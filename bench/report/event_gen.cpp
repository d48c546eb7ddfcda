// Writes a JSON event log of about SIZE MiB for the report benchmark: 40
// containers, half of them permissive, three in four named by the runtime
// (name and image), PATHS distinct paths (default 300), events of the three
// controls over a few days, with pids that exec and go on, in the writer's
// own form.
//
// For a fleet's files: HOST names the host (its stream id is made from
// it), a seal record follows every SEAL_EVERY events (0: none; its MAC is
// not a real one: the report does not check it), and every DUP_EVERY-th
// event line is written twice, as a shipper delivering at least once does
// (0: none).
#include "render/event_json.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4 && argc != 7) {
        std::fprintf(stderr, "usage: %s OUTPUT SIZE_MIB [PATHS [HOST SEAL_EVERY DUP_EVERY]]\n", argv[0]);
        return 2;
    }
    const std::string host = argc == 7 ? argv[4] : "bench";
    const unsigned long long sealEvery = argc == 7 ? std::strtoull(argv[5], nullptr, 10) : 0;
    const unsigned long long dupEvery = argc == 7 ? std::strtoull(argv[6], nullptr, 10) : 0;
    // The host's stream: 32 hex digits made from its name.
    std::string stream = "00112233445566778899aabbccddeeff";
    if (argc == 7) {
        unsigned long long h = 1469598103934665603ull;
        for (char c : host)
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        char hex[33];
        std::snprintf(hex, sizeof hex, "%016llx%016llx", h, h * 0x9e3779b97f4a7c15ull);
        stream = hex;
    }
    std::FILE *out = std::fopen(argv[1], "w");
    if (!out)
        return 1;
    const unsigned long long limit = std::strtoull(argv[2], nullptr, 10) << 20;
    // Distinct paths (shared by the containers).
    const unsigned long long paths = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 300;
    if (paths == 0)
        return 2;
    std::mt19937_64 random(7);
    constexpr const char *kEvents[3] = {"exectl", "filectl", "netctl"};
    constexpr const char *kOps[3] = {"execute", "write", "connect"};
    std::string line, place;
    unsigned long long written = 0, seq = 1, events = 0;
    std::int64_t second = 1796638780;
    while (written < limit) {
        const unsigned container = static_cast<unsigned>(random() % 40);
        const int control = static_cast<int>(random() % 3);
        char id[65];
        std::snprintf(id, sizeof id, "%064x", container * 0x1234567u + 1);
        line = "{\"record\":\"event\"";
        vrex::appendRfc3339(&place, second, static_cast<int>(seq % 1000));
        line += ",\"seq\":" + std::to_string(seq++) + ",\"stream\":\"" + stream + "\",\"time\":\"" + place +
                "\",\"host\":\"" + host + "\",\"container_id\":\"" + id + "\"";
        if (container % 4 != 3)
            vrex::appendContainerMembers(&line, "web-" + std::to_string(container),
                                         "registry.example/app:1." + std::to_string(container % 7), "", "");
        line += std::string(",\"event\":\"") + kEvents[control] +
                "\",\"status\":\"" + (container % 2 ? "permissive" : "enforcing") + "\",\"path\":";
        place.clear();
        vrex::appendJsonString(&line, "/srv/app/data/file" + std::to_string(random() % paths) + ".bin");
        if (control == 2)
            line += ",\"remote_addr\":\"203.0.113." + std::to_string(random() % 50) +
                    "\",\"remote_port\":443,\"local_addr\":\"172.17.0.3\",\"local_port\":48122,\"protocol\":\"tcp\"";
        line += std::string(",\"operation\":\"") + kOps[control] + "\",\"pid\":" + std::to_string(1000 + random() % 3000) +
                ",\"comm\":\"worker\",\"exe\":\"/usr/bin/worker\",\"serial\":" + std::to_string(seq) +
                ",\"type\":\"VREX_AVC\"}\n";
        std::fwrite(line.data(), 1, line.size(), out);
        written += line.size();
        ++events;
        if (dupEvery && events % dupEvery == 0) {
            std::fwrite(line.data(), 1, line.size(), out);
            written += line.size();
        }
        if (sealEvery && events % sealEvery == 0) {
            // It covers the events since the last seal, and takes the next seq.
            line = "{\"record\":\"seal\",\"seq\":" + std::to_string(seq) + ",\"stream\":\"" + stream +
                   "\",\"epoch\":" + std::to_string(events / sealEvery) + ",\"records\":" + std::to_string(sealEvery) +
                   ",\"mac\":\"" + std::string(64, '0') + "\"}\n";
            ++seq;
            std::fwrite(line.data(), 1, line.size(), out);
            written += line.size();
        }
        if (seq % 64 == 0)
            ++second;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
