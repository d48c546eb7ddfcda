// Writes a JSON event log of about SIZE MiB for the report benchmark: 40
// containers, half of them permissive, three in four named by the runtime
// (name and image), PATHS distinct paths (default 300), events of the three
// controls over a few days, with pids that exec and go on, in the writer's
// own form.
#include "render/event_json.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT SIZE_MIB [PATHS]\n", argv[0]);
        return 2;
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
    unsigned long long written = 0, seq = 1;
    std::int64_t second = 1796638780;
    while (written < limit) {
        const unsigned container = static_cast<unsigned>(random() % 40);
        const int control = static_cast<int>(random() % 3);
        char id[65];
        std::snprintf(id, sizeof id, "%064x", container * 0x1234567u + 1);
        line = "{\"record\":\"event\"";
        vrex::appendRfc3339(&place, second, static_cast<int>(seq % 1000));
        line += ",\"seq\":" + std::to_string(seq++) + ",\"stream\":\"00112233445566778899aabbccddeeff\",\"time\":\"" +
                place + "\",\"host\":\"bench\",\"container_id\":\"" + id + "\"";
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
        if (seq % 64 == 0)
            ++second;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
