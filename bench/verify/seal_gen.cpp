// Writes a sealed JSON event log as the daemon writes it, and its
// verification key: event records of a busy host (a repeats record now and
// then), numbered in one stream, a seal after every N records.
//
//   vrex-bench-sealgen LOG KEYFILE MIB [RECORDS_PER_SEAL (default 1000)] [unsealed tail records]
#include "render/event_json.h"
#include "seal/seal_mac.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Prints the message after the program's prefix on stderr and returns 2, so that main can end with
// `return fail(...)` and every usage or setup error exits with status 2.
int fail(const std::string &text) {
    std::fprintf(stderr, "vrex-bench-sealgen: %s\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4)
        return fail("usage: vrex-bench-sealgen LOG KEYFILE MIB [RECORDS_PER_SEAL] [TAIL_RECORDS]");
    // MIB may be a fraction: 0.01 makes a log of about 10 KiB.
    const auto bytesWanted = static_cast<std::uint64_t>(std::strtod(argv[3], nullptr) * 1048576.0);
    // strtoull gives 0 for text that is not a number, so a bad RECORDS_PER_SEAL is refused just
    // below along with an explicit 0; since `++inEpoch` is at least 1, it could never equal 0 and
    // no seal would be written inside the log.
    const std::uint64_t perSeal = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
    // Records written after the sealed part of the log, which no seal covers.
    const std::uint64_t tailRecords = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
    if (perSeal == 0)
        return fail("RECORDS_PER_SEAL must be at least 1");
    // The first epoch's key; the log's later keys are all derived from it by nextSealKey, so the
    // key file needs only this one.
    const auto first = vrex::newSealKey();
    if (!first)
        return fail("no random key");
    // The key file pairs a fresh stream id with the first key; every line of the log carries the
    // same stream id.
    const vrex::VerificationKey verification{vrex::newStreamId(), *first};
    std::FILE *log = std::fopen(argv[1], "w");
    std::FILE *keyFile = std::fopen(argv[2], "w");
    if (!log || !keyFile)
        return fail("cannot create the output files");
    // The key file is written and closed before any record, so it exists even if writing the log
    // fails later.
    const std::string keyText = vrex::formatVerificationKey(verification);
    std::fwrite(keyText.data(), 1, keyText.size(), keyFile);
    std::fclose(keyFile);

    // Fixed seed: with the same arguments the records repeat from run to run, while the key and
    // stream id do not come from this generator.
    std::mt19937_64 random(42);
    const std::vector<std::string> paths = {"/etc/passwd", "/etc/shadow", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                                            "/var/lib/app/data/cache/segment-0001.bin", "/proc/self/mem",
                                            "/root/.ssh/authorized_keys", "/tmp/\xe2\x80\x8bpayload \"x\""};
    const std::vector<std::string> comms = {"bash", "python3", "nginx", "java", "sh", "curl"};
    const char *const operations[] = {"write", "open", "unlink", "connect", "exec"};
    std::vector<std::string> containers;
    // Forty container ids of 64 lowercase hexadecimal digits each, drawn from the seeded
    // generator.
    for (int i = 0; i < 40; ++i) {
        std::string id;
        for (int j = 0; j < 64; ++j)
            id.push_back("0123456789abcdef"[random() % 16]);
        containers.push_back(id);
    }

    // The current epoch's key, replaced after each seal.
    vrex::SealKey key = verification.key;
    // seq numbers every line, records and seals alike, from 1; epoch counts seals from 1; written
    // counts every byte put in the log, seal lines included; inEpoch counts records since the last
    // seal.
    std::uint64_t seq = 1, epoch = 1, written = 0, inEpoch = 0, tailLeft = tailRecords;
    std::string previousSeal, epochBytes, record, line;
    std::int64_t second = 1796000000;
    // Records are sealed until the byte target is reached, then tailLeft more are written
    // unsealed. Example: MIB 0.01 gives 10485 bytes; with a tail of 3, three more records follow
    // the first record that passes it.
    while (written < bytesWanted || tailLeft > 0) {
        const bool sealing = written < bytesWanted;
        if (!sealing)
            --tailLeft;
        record.clear();
        // About one record in 50 is a repeats record with a count of 2 to 501 and a span of 60
        // seconds in milliseconds.
        if (random() % 50 == 0) {
            vrex::appendRepeatsRecord(&record, "\"node-17.example\"", &containers[random() % containers.size()], 1, 1,
                                      random() % 500 + 2, second * 1000, second * 1000 + 60000);
        } else {
            // The event record is built by hand: the first 19 characters of the stamp, three
            // digits of milliseconds from 100 to 999, then the fields, each string value going
            // through appendJsonString.
            char stamp[24];
            vrex::formatUtcSecond(stamp, second);
            record.append("{\"record\":\"event\",\"time\":\"").append(stamp, 19);
            record.append(".").append(std::to_string(100 + random() % 900)).append("Z\",\"host\":\"node-17.example\"");
            record.append(",\"container_id\":");
            vrex::appendJsonString(&record, containers[random() % containers.size()]);
            // One record in four is a netctl one, typed VREX_NETCTL; the rest are filectl, typed
            // VREX_AVC. Two in three are enforcing.
            const bool net = random() % 4 == 0;
            record.append(net ? ",\"event\":\"netctl\"" : ",\"event\":\"filectl\"");
            record.append(random() % 3 ? ",\"status\":\"enforcing\"" : ",\"status\":\"permissive\"");
            record.append(",\"path\":");
            vrex::appendJsonString(&record, paths[random() % paths.size()]);
            record.append(",\"operation\":");
            vrex::appendJsonString(&record, operations[random() % 5]);
            record.append(",\"pid\":").append(std::to_string(random() % 4000000));
            const std::string &comm = comms[random() % comms.size()];
            record.append(",\"comm\":");
            vrex::appendJsonString(&record, comm);
            record.append(",\"exe\":");
            vrex::appendJsonString(&record, "/usr/bin/" + comm);
            // The serial grows with the line number: record seq 5 gets serial 15.
            record.append(",\"serial\":").append(std::to_string(seq * 3));
            record.append(net ? ",\"type\":\"VREX_NETCTL\"}" : ",\"type\":\"VREX_AVC\"}");
        }
        // Time moves on by 0 or 1 second per record, so several records share a second and time
        // never goes back.
        second += random() % 2;
        // The post-increment gives the next line, record or seal, the next number.
        vrex::placeRecord(&line, record, seq++, verification.stream);
        line.push_back('\n');
        // Only sealed records go into the bytes the next seal's MAC covers; tail records are
        // written but kept out of them.
        if (sealing)
            epochBytes.append(line);
        std::fwrite(line.data(), 1, line.size(), log);
        written += line.size();
        // The MAC is keyed by the epoch's key, chained to the previous seal line (empty before the
        // first seal), fed the epoch's bytes and finished with the seal's prefix. The seal takes a
        // number of its own: with 1000 records per seal, records 1 to 1000, seal 1001, next record
        // 1002.
        if (sealing && ++inEpoch == perSeal) {
            vrex::SealMacBuilder mac(key, previousSeal);
            mac.addBytes(epochBytes);
            const std::string prefix = vrex::sealLinePrefix(seq++, verification.stream, epoch, inEpoch);
            previousSeal = vrex::sealLine(prefix, mac.finish(prefix));
            std::fwrite(previousSeal.data(), 1, previousSeal.size(), log);
            std::fputc('\n', log);
            written += previousSeal.size() + 1;
            // Each epoch gets the key derived from the last, and the count and buffer start again.
            key = vrex::nextSealKey(key);
            ++epoch;
            inEpoch = 0;
            epochBytes.clear();
        }
    }
    // The last epoch sealed unless a tail was asked for.
    if (inEpoch != 0 && tailRecords == 0) {
        // With a tail asked for, the records since the last seal stay unsealed too, ahead of the
        // tail records.
        vrex::SealMacBuilder mac(key, previousSeal);
        mac.addBytes(epochBytes);
        const std::string prefix = vrex::sealLinePrefix(seq++, verification.stream, epoch, inEpoch);
        const std::string seal = vrex::sealLine(prefix, mac.finish(prefix));
        std::fprintf(log, "%s\n", seal.c_str());
    }
    // The current key is cleared before exit.
    vrex::wipeSecret(key.data(), key.size());
    // The exit status rests on closing the log, which flushes what is buffered: 0, or fail's 2.
    return std::fclose(log) == 0 ? 0 : fail("cannot write the log");
}
