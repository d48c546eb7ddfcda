// --verify against a sealed event log made as the daemon makes it, and the
// attacks on it: each must give its report line and exit status, and the
// log untouched must check out.
#include "render/event_json.h"
#include "seal/seal_mac.h"
#include "verify/verify_files.h"

#include <gtest/gtest.h>
#include <test_util.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vrex::testing {
namespace {

// A log in one stream: records numbered from 1, sealed epoch by epoch.
struct SealedLog {
    // Each log gets its own stream id and seal key; the seal key doubles as the key of epoch 1,
    // and seal() derives every later epoch key from it with nextSealKey.
    VerificationKey key{newStreamId(), *newSealKey()};
    std::vector<SealKey> epochKeys{key.key};  // [e - 1]: the key of epoch e
    std::vector<std::string> lines;
    // Text of the last seal line, chained into the next seal's MAC; empty until the first seal is
    // made.
    std::string previousSeal;
    // Index of the first line not yet covered by a seal, where the next seal's coverage begins.
    std::size_t epochStart = 0;

    std::string host = "h";

    // Seals take a seq of their own, so the next seq is the line count plus one: after five events
    // and one seal, the next event is seq 7.
    std::uint64_t nextSeq() const { return lines.size() + 1; }
    std::string event(std::uint64_t seq, const std::string &path = "/etc/passwd") const {
        std::string record = "{\"record\":\"event\",\"time\":\"2026-12-13T10:00:00.000Z\",\"host\":\"" + host +
                             "\",\"container_id\":\"c1\",\"event\":\"filectl\",\"status\":\"enforcing\",\"path\":";
        appendJsonString(&record, path);
        record += ",\"operation\":\"write\",\"pid\":42}";
        std::string line;
        // placeRecord stamps the record with its seq and this log's stream, giving the line the
        // verifier reads.
        placeRecord(&line, record, seq, key.stream);
        return line;
    }
    void events(int n) {
        for (int i = 0; i < n; ++i)
            lines.push_back(event(nextSeq()));
    }
    // Seals the records since the last seal; skip leaves the first of them
    // out, as records written while sealing was off.
    void seal(std::size_t skip = 0) {
        // epochKeys holds one key per sealed epoch plus the key of the next one, so its size is
        // the number of the epoch being sealed now: 1 on the first call, 4 on the fourth.
        const std::uint64_t epoch = epochKeys.size();
        // The seal is appended right after its records, so sealOver's to equals the current line
        // count and the seal gets seq to + 1.
        lines.push_back(sealOver(lines, epochStart + skip, lines.size(), epochKeys.back(), epoch, previousSeal));
        previousSeal = lines.back();
        epochStart = lines.size();
        // The used key stays in epochKeys, so cases can later forge seals with the key of any past
        // or current epoch.
        epochKeys.push_back(nextSealKey(epochKeys.back()));
    }
    // The seal line over lines[from, to) as the seal at index to.
    std::string sealOver(const std::vector<std::string> &in, std::size_t from, std::size_t to, const SealKey &k,
                         std::uint64_t epoch, const std::string &previous) const {
        // The MAC starts from the previous seal's text, so changing or dropping one seal also
        // breaks the seal after it.
        SealMacBuilder mac(k, previous);
        for (std::size_t i = from; i < to; ++i)
            mac.addLine(in[i]);
        // The prefix carries the seal's own seq, the stream, the epoch and the record count: with
        // from = 6 and to = 11 it says seq 12, 5 records. The prefix goes into the MAC as well.
        const std::string prefix = sealLinePrefix(to + 1, key.stream, epoch, to - from);
        return sealLine(prefix, mac.finish(prefix));
    }
};

// One file handed to the verifier, written either plain or gzip-compressed in the given number of
// members.
struct LogFile {
    std::string name;
    std::vector<std::string> lines;
    int gzipMembers = 0;  // 0: plain
};

struct Verdict {
    // -1 until verifyLogFiles has run and returned its exit status.
    int status = -1;
    std::string out;
};

// Writes the files into a fresh temporary directory, runs verifyLogFiles over them in the given
// order, and returns the exit status and everything written.
Verdict verify(const std::vector<LogFile> &files, const VerificationKey *key) {
    TempDir dir;
    std::vector<std::string> paths;
    for (const LogFile &f : files) {
        std::string text;
        for (const std::string &l : f.lines)
            text += l + "\n";
        const std::string path = dir.file(f.name);
        paths.push_back(path);
        if (f.gzipMembers == 0) {
            writeFile(path, text);
            continue;
        }
        // Each member appended to the file in its own gzopen.
        const std::size_t piece = text.size() / static_cast<std::size_t>(f.gzipMembers) + 1;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            // Opening with "ab" appends, so each pass of the loop adds a separate gzip member
            // after the ones before it.
            gzFile gz = gzopen(path.c_str(), "ab");
            const std::string part = text.substr(at, piece);
            EXPECT_EQ(gzwrite(gz, part.data(), static_cast<unsigned>(part.size())), static_cast<int>(part.size()));
            gzclose(gz);
        }
    }
    std::string keyPath;
    // With no key, keyPath stays empty; the "untouched, no key" case shows verifyLogFiles then
    // reports the MACs as not checked.
    if (key != nullptr) {
        keyPath = dir.file("key");
        writeFile(keyPath, formatVerificationKey(*key));
    }
    const std::string outPath = dir.file("out");
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Verdict run;
    // The same descriptor serves as output and error output, so run.out holds the report and any
    // error messages in the order they were written.
    run.status = verifyLogFiles(paths, keyPath, fd, fd);
    ::close(fd);
    run.out = readFile(outPath);
    // Every report names its file and line (all the base names are short).
    for (std::size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
        if (run.out.compare(at, 8, "summary:") != 0) {
            EXPECT_NE(run.out.substr(at, end - at).find(".log"), std::string::npos) << run.out;
        }
    return run;
}

// Four epochs of five events: seqs 1-5 sealed by 6, 7-11 by 12, 13-17 by
// 18, 19-23 by 24 (line index = seq - 1).
SealedLog fourEpochs(const std::string &host = "h") {
    // After the loop epochKeys has five keys; epochKeys[4] is the key of epoch 5, the epoch that
    // is open but not yet sealed.
    SealedLog log;
    log.host = host;
    for (int e = 0; e < 4; ++e) {
        log.events(5);
        log.seal();
    }
    return log;
}

TEST(VerifyTest, AttacksAreReportedWithTheirLineAndStatus) {
    const SealedLog log = fourEpochs();
    const SealedLog stranger;
    const auto one = [](std::vector<std::string> lines) { return std::vector<LogFile>{{"events.log", lines}}; };
    // seqs [from, to] of the log
    const auto part = [&](std::uint64_t from, std::uint64_t to) {
        // Turns seqs into indexes (seq - 1): part(1, 12) is indexes 0 to 11, the first two epochs
        // together with their seals.
        return std::vector<std::string>(log.lines.begin() + static_cast<std::ptrdiff_t>(from - 1),
                                        log.lines.begin() + static_cast<std::ptrdiff_t>(to));
    };
    struct Case {
        const char *name;
        std::function<std::vector<LogFile>()> files;
        const VerificationKey *key;
        int status;
        std::string report;            // a line of the output holds it
        const char *absent = nullptr;  // no line of the output holds it
    };
    const std::vector<std::string> lineFormat(
        3, "Dec 13 10:00:00,container_id=c1,Event=filectl,path=/etc/x,status=permissive");
    const std::vector<Case> cases = {
        {"untouched", [&] { return one(log.lines); }, &log.key, 0, "0 problems, 0 unsealed, 0 unchecked; MACs checked"},
        {"untouched, no key", [&] { return one(log.lines); }, nullptr, 0, "MACs not checked (no --key)"},
        {"one byte of an event changed",
         [&] {
             auto l = log.lines;
             l[7].replace(l[7].find("\"pid\":42"), 8, "\"pid\":43");
             return one(l);
         },
         &log.key, 1, "events.log:12: seal of epoch 2 does not match its 5 records ("},
        {"a line removed",
         [&] {
             auto l = log.lines;
             l.erase(l.begin() + 8);
             return one(l);
         },
         &log.key, 1, "events.log:9: seq jumps from 8 to 10: 1 record missing (seq 9)"},
        {"a line inserted",
         [&] {
             auto l = log.lines;
             l.insert(l.begin() + 9, log.event(9, "/harmless"));
             return one(l);
         },
         &log.key, 1, "events.log:10: seq 9 after seq 9: a record repeated, inserted or moved"},
        {"a seal removed",
         [&] {
             auto l = log.lines;
             l.erase(l.begin() + 11);
             return one(l);
         },
         &log.key, 1, "events.log:17: seal of epoch 3 follows epoch 1: the seal of epoch 2 is missing"},
        {"two lines swapped",
         [&] {
             auto l = log.lines;
             std::swap(l[7], l[8]);
             return one(l);
         },
         &log.key, 1, "events.log:8: seq jumps from 7 to 9 and the record in between comes later: out of order"},
        {"tail cut after a seal, events appended",
         [&] {
             auto l = part(1, 12);
             // The forged record follows the last kept seal and nothing seals it: status 3
             // (unsealed), not 1.
             l.push_back(log.event(13, "/forged"));
             return one(l);
         },
         &log.key, 3, "events.log:13: the record of seq 13 is not sealed: no seal follows"},
        {"tail cut, appended events sealed as the next epoch with the key stolen now",
         [&] {
             auto l = part(1, 12);
             l.push_back(log.event(13, "/forged"));
             l.push_back(log.sealOver(l, 12, 13, log.epochKeys[4], 3, l[11]));
             return one(l);
         },
         &log.key, 1, "events.log:14: seal of epoch 3 does not match its 1 record"},
        {"tail cut, appended events sealed as the stolen key's epoch",
         [&] {
             auto l = part(1, 12);
             l.push_back(log.event(13, "/forged"));
             // Key and epoch number now agree, but epoch 5 directly follows epoch 2, so the gap of
             // epochs 3 and 4 is what is reported.
             l.push_back(log.sealOver(l, 12, 13, log.epochKeys[4], 5, l[11]));
             return one(l);
         },
         &log.key, 1, "events.log:14: seal of epoch 5 follows epoch 2: the seals of epochs 3 to 4 are missing"},
        {"the open epoch changed and sealed again with its key, stolen then",
         [&] {
             auto l = log.lines;
             l[19] = log.event(20, "/changed");
             // Seq 20 lies in epoch 4 (seqs 19 to 23), resealed with epoch 4's own key and chained
             // to the real seal of epoch 3 (l[17]); the verifier finds nothing, status 0, and the
             // case pins that result down.
             l[23] = log.sealOver(l, 18, 23, log.epochKeys[3], 4, l[17]);
             return one(l);
         },
         &log.key, 0, "- OK"},
        {"an earlier epoch changed and sealed again with the key stolen later",
         [&] {
             auto l = log.lines;
             l[7] = log.event(8, "/changed");
             l[11] = log.sealOver(l, 6, 11, log.epochKeys[3], 2, l[5]);
             return one(l);
         },
         &log.key, 1, "events.log:12: seal of epoch 2 does not match its 5 records"},
        {"a rotated file dropped",
         [&] {
             // The file holding seqs 7 to 12 is left out, so the jump shows on the first line of
             // events.log.
             return std::vector<LogFile>{{"events.log.2", part(1, 6)}, {"events.log", part(13, 24)}};
         },
         &log.key, 1, "events.log:1: seq jumps from 6 to 13: 6 records missing (seq 7 to 12)"},
        {"another stream's records follow",
         [&] {
             SealedLog other;
             other.events(2);
             auto l = log.lines;
             l.insert(l.end(), other.lines.begin(), other.lines.end());
             return one(l);
         },
         &log.key, 1, "events.log:25: stream changes from " + log.key.stream + " to "},
        {"the key of another stream", [&] { return one(log.lines); }, &stranger.key, 1, "is of stream "},
        {"the oldest rotated file not given",
         [&] {
             // The run starts at seq 7 and the first seal (seq 12) chains to a seal not given, so
             // records 1 to 6 and that seal are unchecked: status 3.
             return std::vector<LogFile>{{"events.log.1", part(7, 12)}, {"events.log", part(13, 24)}};
         },
         &log.key, 3,
         "events.log.1:1: seq starts at 7: records 1 to 6 are not among the files given; the first seal here "
         "cannot be checked without the seal before it"},
        {"lines not of this log",
         [&] {
             auto l = log.lines;
             l.insert(l.begin() + 2,
                      "{\"record\":\"event\",\"seq\":18446744073709551616,\"stream\":\"" + log.key.stream + "\"}");
             l.insert(l.begin() + 2, std::string(3 << 20, 'x'));
             l.insert(l.begin() + 2, log.event(3).substr(0, 150) + "\xff\"}");
             return one(l);
         },
         &log.key, 1, "events.log:5: not a record of this log: a number past 2^64-1"},
        {"a log in the line format", [&] { return one(lineFormat); }, &log.key, 2,
         "events.log: the line format cannot be verified: sealing needs output_format = json and seal = true",
         "not a record"},
        {"line-format files rotated before sealed JSON ones",
         [&] {
             // events.log.2 is compressed in one member; the line-format files are reported whole
             // and the sealed JSON file checks out, giving 3.
             return std::vector<LogFile>{
                 {"events.log.2", lineFormat, 1}, {"events.log.1", lineFormat}, {"events.log", log.lines}};
         },
         &log.key, 3, "events.log.1: the line format cannot be verified", "not a record"},
        {"a file of empty lines, compressed",
         [&] {
             // 1000 empty lines with no key: 20 are reported one by one and the other 980 in one
             // line, and the absent text shows the 21st gets no line of its own.
             return std::vector<LogFile>{{"events.log", std::vector<std::string>(1000), 1}};
         },
         nullptr, 1, "events.log: ... and 980 more of this kind (not a record of this log: not in the writer's form)",
         "events.log:21:"},
        // Each line the same, byte for byte: delivered twice, counted once.
        {"a file given twice",
         [&] {
             // The same 24 lines in two files: 20 records and 4 seals are counted once, all 24
             // lines arrive twice, and none is a repeat problem.
             return std::vector<LogFile>{{"events.log.1", log.lines}, {"events.log", log.lines}};
         },
         &log.key, 0, "(20 records, 4 seals): 0 problems, 0 unsealed, 0 unchecked, 24 arrived twice;",
         "a record repeated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its files afresh, so cases cannot change each other's lines.
        const Verdict run = verify(c.files(), c.key);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.report), std::string::npos) << run.out;
        if (c.absent) {
            EXPECT_EQ(run.out.find(c.absent), std::string::npos) << run.out;
        }
    }
}

// A file that was rotated and compressed, in one gzip member or several,
// verifies as the plain file does; damaged compressed data is a problem.
TEST(VerifyTest, CompressedRotatedFilesReadAsPlain) {
    const SealedLog log = fourEpochs();
    // The split at index 12 puts seqs 1 to 12 (two epochs with their seals) in the rotated file
    // and seqs 13 to 24 in the current one.
    const std::vector<std::string> older(log.lines.begin(), log.lines.begin() + 12);
    const std::vector<std::string> newer(log.lines.begin() + 12, log.lines.end());
    const Verdict plain = verify({{"events.log.1", older}, {"events.log", newer}}, &log.key);
    ASSERT_EQ(plain.status, 0) << plain.out;
    for (int members : {1, 3}) {
        const Verdict packed = verify({{"events.log.1", older, members}, {"events.log", newer}}, &log.key);
        EXPECT_EQ(packed.status, 0) << packed.out;
        // Compressed in one member or three, the report must be byte for byte the same as for the
        // plain file.
        EXPECT_EQ(packed.out, plain.out);
    }
}

// Records before the first seal's coverage (sealing was off) and a tail
// after the last seal are unsealed: status 3, not tampering.
TEST(VerifyTest, UnsealedRecordsGiveThree) {
    SealedLog log;
    log.events(3);
    // seal(2) covers only index 2 (seq 3) and says 1 record; seqs 1 and 2 fall before its
    // coverage, and the seal itself is seq 4.
    log.seal(2);
    // Seqs 5 and 6 follow the only seal unsealed: 2 + 2 = 4 unsealed in the summary.
    log.events(2);
    const Verdict run = verify({{"events.log", log.lines}}, &log.key);
    EXPECT_EQ(run.status, 3) << run.out;
    EXPECT_NE(run.out.find("events.log:1: the 2 records from seq 1 on are before the coverage of the seal of epoch 1: "
                           "not sealed (written while sealing was off)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("events.log:5: the 2 records from seq 5 on are not sealed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0 problems, 4 unsealed"), std::string::npos) << run.out;
}

// An epoch past the buffer is checked with its MAC streamed, when its seal
// covers the whole epoch.
TEST(VerifyTest, EpochPastTheBufferIsStillChecked) {
    const SealedLog log = fourEpochs();
    for (bool tamper : {false, true}) {
        auto lines = log.lines;
        if (tamper)
            lines[20].replace(lines[20].find("\"pid\":42"), 8, "\"pid\":41");
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        std::string out;
        LogVerifier verifier(
            log.key, [&](std::string_view line) { out += line; }, VerifyLimits{600, 16});
        verifier.beginFile("events.log");
        // Pieces of 7 bytes, so most lines arrive split over several feed calls.
        for (std::size_t at = 0; at < text.size(); at += 7)  // in small pieces, cut inside lines
            verifier.feed(std::string_view(text).substr(at, 7));
        verifier.endFile(true);
        const VerifyOutcome outcome = verifier.finish();
        EXPECT_EQ(outcome.status, tamper ? 1 : 0) << out;
        EXPECT_EQ(outcome.unchecked, 0u) << out;
        EXPECT_EQ(out.find("events.log:24: seal of epoch 4 does not match") != std::string::npos, tamper) << out;
    }
}

// What keeps the run from starting is status 2, with the reason on the
// error output and no report: a file missing, a key file unreadable or not
// in the daemon's form (one byte off).
TEST(VerifyTest, CannotRunGivesTwo) {
    TempDir dir;
    const SealedLog log = fourEpochs();
    writeFile(dir.file("events.log"), log.lines.front() + "\n");
    std::string badKey = formatVerificationKey(log.key);
    // The key text is changed by one byte, which must be enough to reject it.
    badKey[badKey.size() - 2] = 'g';
    writeFile(dir.file("bad.key"), badKey);
    struct Case {
        std::vector<std::string> files;
        std::string key;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{dir.file("events.log"), dir.file("missing.log")}, "", "cannot open " + dir.file("missing.log")},
        {{dir.file("events.log")}, dir.file("missing.key"), "cannot read the key file"},
        {{dir.file("events.log")}, dir.file("bad.key"), "is not a verification key"},
    };
    for (const Case &c : cases) {
        const std::string outPath = dir.file("out"), errPath = dir.file("err");
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Every case must stop with status 2 and leave standard output empty, its reason written
        // to the error output only.
        EXPECT_EQ(verifyLogFiles(c.files, c.key, out, err), 2) << c.message;
        ::close(out);
        ::close(err);
        EXPECT_EQ(readFile(outPath), "");
        EXPECT_NE(readFile(errPath).find(c.message), std::string::npos) << readFile(errPath);
    }
}

// --keys DIR: every regular file of DIR is a key, whatever its name, and
// links are not followed; what keeps the keys from being used stops the run.
TEST(VerifyTest, KeyDirectoryCases) {
    TempDir dir;
    const SealedLog a = fourEpochs("a"), b = fourEpochs("b");
    std::string both[2];
    for (int h = 0; h < 2; ++h)
        for (const std::string &l : (h == 0 ? a : b).lines)
            both[h] += l + "\n";
    writeFile(dir.file("a.log"), both[0]);
    writeFile(dir.file("b.log"), both[1]);
    const std::string keyA = formatVerificationKey(a.key), keyB = formatVerificationKey(b.key);
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> keys;  // name, text
        std::vector<std::string> more;                          // more arguments
        int status;
        std::vector<std::string> out, err;  // texts found there
    };
    const std::string tryHelp = "\nTry 'vrex-log-converter --help' for more information.\n";
    const std::vector<Case> cases = {
        {"two hosts' keys under any names, a link passed over",
         {{"web-1.key", keyA}, {"db", keyB}},
         {},
         0,
         {"host a, stream " + a.key.stream +
              ": 1 file, 20 records, 4 seals: 0 problems, 0 unsealed, 0 unchecked; MACs checked with the key "
              "web-1.key - OK\n",
          "host b, stream " + b.key.stream +
              ": 1 file, 20 records, 4 seals: 0 problems, 0 unsealed, 0 unchecked; "
              "MACs checked with the key db - OK\n",
          ") of 2 streams: 0 problems"},
         {"/keys/passwd is a symbolic link: not followed, not read"}},
        {"two keys for one stream",
         {{"verification.key", keyA}, {"copy", keyA}},
         {},
         2,
         {},
         {"/keys/copy and ", "/keys/verification.key are both keys of stream " + a.key.stream}},
        {"a file that is no key",
         {{"a.key", keyA}, {"b.key", keyB}, {"notes", "the keys of the fleet\n"}},
         {},
         2,
         {},
         {"/keys/notes in the key directory is not a verification key of vrex-log-converter"}},
        {"a stream without its key",
         {{"a.key", keyA}},
         {},
         3,
         {"host b, stream " + b.key.stream +
              ": 1 file, 20 records, 4 seals: 0 problems, 0 unsealed, 1 unchecked; "
              "MACs not checked (no key) - nothing wrong found",
          "b.log: stream " + b.key.stream + " has no key in "},
         {}},
        {"--keys with --key",
         {{"a.key", keyA}},
         {"--key", dir.file("keys/a.key")},
         2,
         {},
         {"vrex-log-converter: --keys and --key do not go together: one names a directory of keys, the other one "
          "key" +
          tryHelp}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The key directory is rebuilt for each case, so keys from one case never reach the next,
        // and the passwd link is in place every time.
        std::filesystem::remove_all(dir.file("keys"));
        ASSERT_EQ(::mkdir(dir.file("keys").c_str(), 0700), 0);
        ASSERT_EQ(::symlink("/etc/passwd", dir.file("keys/passwd").c_str()), 0);
        for (const auto &[name, text] : c.keys)
            writeFile(dir.file("keys/" + name), text);
        // b.log is named before --keys and a.log after it, so files on both sides of the option
        // are read.
        std::vector<std::string> args = {VREX_CONVERTER_BINARY, "--verify",       dir.file("b.log"), "--keys",
                                         dir.file("keys"),      dir.file("a.log")};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const ProcessResult r = runProcess(args);
        EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
        for (const std::string &text : c.out)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        for (const std::string &text : c.err)
            EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
        // When the run cannot start, nothing at all may reach standard output.
        if (c.status == 2) {
            EXPECT_EQ(r.out, "");
        }
    }
}

// A collector's files of two hosts, given out of order, with records that
// arrived twice: a copy byte for byte is counted once, another record under
// the same seq is a problem naming both places, and a copy older than the
// window is a repeat.
TEST(VerifyTest, FleetFilesOutOfOrderWithRecordsTwice) {
    TempDir dir;
    const SealedLog a = fourEpochs("a"), b = fourEpochs("b");
    const auto write = [&](const std::string &name, std::vector<std::string> lines) {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        writeFile(dir.file(name), text);
    };
    // Line index = seq - 1; each host's log in two files at seq 13.
    auto olderA = std::vector<std::string>(a.lines.begin(), a.lines.begin() + 12);
    olderA.insert(olderA.begin() + 10, a.lines[7]);  // seq 8 again after seq 10
    auto olderB = std::vector<std::string>(b.lines.begin(), b.lines.begin() + 12);
    olderB.insert(olderB.begin() + 10, b.event(9, "/forged"));  // another seq 9 after seq 10
    auto newerB = std::vector<std::string>(b.lines.begin() + 12, b.lines.end());
    // Seq 13 again at the end of b.log, twelve lines after its first place and past the window of
    // 4: a repeat, and a record with no seal after it.
    newerB.push_back(b.lines[12]);  // seq 13 again, past the window
    write("a.log.1", olderA);
    write("a.log", std::vector<std::string>(a.lines.begin() + 12, a.lines.end()));
    write("b.log.1", olderB);
    write("b.log", newerB);
    ASSERT_EQ(::mkdir(dir.file("keys").c_str(), 0700), 0);
    writeFile(dir.file("keys/a"), formatVerificationKey(a.key));
    writeFile(dir.file("keys/b"), formatVerificationKey(b.key));

    const std::string outPath = dir.file("out");
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    VerifyLimits limits;
    // Copies further back than four records are no longer recognised as arrived twice.
    limits.duplicateWindow = 4;
    // The files are given out of order, host b first and the current files before the rotated
    // ones.
    const int status =
        verifyLogFilesWithKeys({dir.file("b.log"), dir.file("a.log"), dir.file("b.log.1"), dir.file("a.log.1")},
                               dir.file("keys"), fd, fd, limits);
    ::close(fd);
    const std::string out = readFile(outPath);
    EXPECT_EQ(status, 1) << out;
    // The hosts' lines first, then the findings.
    EXPECT_EQ(out.rfind("host a, stream " + a.key.stream +
                            ": 2 files, 20 records, 4 seals: 0 problems, 0 unsealed, 0 unchecked, 1 arrived twice; "
                            "MACs checked with the key a - OK\nhost b, stream " +
                            b.key.stream +
                            ": 2 files, 21 records, 4 seals: 2 problems, 1 unsealed, 0 unchecked; "
                            "MACs checked with the key b - PROBLEMS FOUND\n",
                        0),
              0u)
        << out;
    // 51 lines are a's 25 plus b's 26; 41 records are 20 for a plus 21 for b, and each host has 4
    // seals.
    for (const std::string &text : {
             dir.file("b.log.1") +
                 ":11: seq 9 after seq 10: a record repeated, inserted or moved, and not the same "
                 "as the record of seq 9 at " +
                 dir.file("b.log.1") + ":9 (two records under one seq: one of them forged or altered)\n",
             dir.file("b.log") + ":13: seq 13 after seq 24: a record repeated, inserted or moved\n",
             std::string("summary: 4 files, 51 lines (41 records, 8 seals) of 2 streams: 2 problems, 1 unsealed, 0 "
                         "unchecked, 1 arrived twice;"),
         })
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // No seal may fail: the extra lines leave every seal's MAC still checking.
    EXPECT_EQ(out.find("does not match"), std::string::npos) << out;
}

}  // namespace
}  // namespace vrex::testing
