#include "verify/log_verifier.h"

#include "base/event_text.h"
#include "verify/record_line.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace vrex {

using record_line::isLineFormat;
using record_line::Kind;
using record_line::kMaxSeq;
using record_line::Parsed;
using record_line::parseRecord;

namespace {

// In streaming mode the records are handed to the MAC in pieces this big.
constexpr std::size_t kStreamChunk = 1 << 20;

std::string plural(std::uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The kinds of finding, each told at most kMaxReportsPerKind times per
// file: a kind is the address of its label, which names it where the rest
// are counted. A line that is no record is of the kind its reason names.
constexpr const char kMissing[] = "records missing";
constexpr const char kMoved[] = "records out of order";
constexpr const char kMovedAndMissing[] = "records out of order and missing";
constexpr const char kRepeated[] = "a record repeated, inserted or moved";
constexpr const char kStreamChange[] = "the stream changes";
constexpr const char kSeqStart[] = "seq does not start at 1";
constexpr const char kUnsealed[] = "records not sealed";
constexpr const char kBeforeCoverage[] = "records before a seal's coverage";
constexpr const char kForeign[] = "seals of another stream than the key's";
constexpr const char kSealsMissing[] = "seals missing";
constexpr const char kEpochBack[] = "a seal's epoch repeats or goes back";
constexpr const char kCountWrong[] = "a seal covers more records than came";
constexpr const char kNotChecked[] = "a seal not checked";
constexpr const char kMismatch[] = "a seal does not match";
constexpr const char kOverlong[] = "a line too long";
constexpr const char kCutShort[] = "a line cut short";
constexpr const char kLastCut[] = "the last line without a newline";
constexpr const char kFileDamaged[] = "compressed data damaged";
constexpr const char kNotRecord[] = "not a record of this log: ";

}  // namespace

// "the record of seq 5 is", "the 3 records from seq 5 on are"
std::string recordsFrom(std::uint64_t n, std::uint64_t seq) {
    return n == 1 ? "the record of seq " + std::to_string(seq) + " is"
                  : "the " + std::to_string(n) + " records from seq " + std::to_string(seq) + " on are";
}

struct LogVerifier::State {
    struct Place {
        std::uint32_t file = 0;
        std::uint64_t line = 0;
    };
    struct RecordAt {
        std::size_t offset;  // in epochBytes
        Place at;
    };

    std::optional<VerificationKey> key;
    Report report;
    VerifyLimits limits;
    VerifyOutcome out;

    std::vector<std::string> files;
    // Per file, the kinds of finding met there: how many were told and
    // how many held back, in the order first met.
    struct KindCount {
        const char *kind;
        std::uint64_t told = 0, held = 0;
        std::string label;
    };
    std::vector<std::vector<KindCount>> kinds;
    // Files whose first line is in the line format; the current file's
    // lines in that format are being passed over.
    std::size_t lineFormatFiles = 0;
    bool passingLineFormat = false;
    std::uint64_t linesDone = 0;  // complete lines of the current file
    std::string tail;             // the line begun in the last piece
    bool overlong = false;        // skipping to the end of an over-long line

    // The stream and its numbering.
    bool haveStream = false;
    bool foreignReported = false;  // its seals are not the key's stream: said once
    std::string stream;
    std::uint64_t lastSeq = 0;
    bool seqAtEnd = false;  // lastSeq is 2^64-1: no record may follow
    // A jump of seq, reported once it is known whether the records in
    // between come later (moved) or never (missing).
    struct Gap {
        bool open = false;
        std::uint64_t from = 0, to = 0;  // the seqs either side
        std::uint64_t late = 0;           // records in between seen after it
        Place at;
    } gap;

    // The seal chain.
    bool missingStart = false;  // the stream's first record here is not seq 1
    bool havePrevSeal = false;
    std::string prevSeal;
    std::uint64_t prevEpoch = 0;
    SealKey epochKey{};
    std::uint64_t keyEpoch = 1;
    // Key derivations left: the jump limit once, and one more per seal
    // read, so that seals that jump again and again cannot make the run
    // hash without end while every log the daemon writes is checked.
    std::uint64_t keyBudget = 0;

    // The epoch open: its records since the last seal.
    std::uint64_t epochRecords = 0;
    std::uint64_t epochFirstSeq = 0;
    Place epochFirstAt, lastRecordAt;
    bool epochTrouble = false;  // a problem in it was reported already
    bool epochLost = false;     // records of it missing (reported): its seal's count and epoch follow from that
    std::uint64_t badSinceRecord = 0;  // lines no record since the last record
    std::string epochBytes;     // its records, newlines included
    std::vector<RecordAt> epochLines;
    bool streaming = false;                 // past the buffer: the MAC taken as the records come
    std::optional<SealMacBuilder> builder;  // streaming with a key that can check it

    State(std::optional<VerificationKey> k, Report r, VerifyLimits l)
        : key(std::move(k)), report(std::move(r)), limits(l), keyBudget(l.epochJump) {
        if (key)
            epochKey = key->key;
    }
    ~State() {
        wipeSecret(epochKey.data(), epochKey.size());
        if (key)
            wipeSecret(key->key.data(), key->key.size());
    }

    Place here() const { return {static_cast<std::uint32_t>(files.size() - 1), linesDone + 1}; }
    void say(Place at, const std::string &text) {
        std::string line = files.empty() ? std::string("-") : files[at.file];
        line += ':';
        line += std::to_string(at.line);
        line += ": ";
        line += text;
        line += '\n';
        report(line);
    }
    // True when a finding of kind may be told at at; false counts it as
    // held back.
    bool allow(Place at, const char *kind, const char *labelPrefix = "") {
        if (kinds.empty())
            return true;
        std::vector<KindCount> &met = kinds[at.file];
        for (KindCount &k : met) {
            if (k.kind != kind)
                continue;
            if (k.told < kMaxReportsPerKind) {
                ++k.told;
                return true;
            }
            ++k.held;
            return false;
        }
        met.push_back({kind, 1, 0, std::string(labelPrefix) + kind});
        return true;
    }
    // Tells a finding of kind, its text a string or what makes one (made
    // only when it is told).
    template <class Text>
    void tell(Place at, const char *kind, Text &&text, const char *labelPrefix = "") {
        if (!allow(at, kind, labelPrefix))
            return;
        if constexpr (std::is_invocable_v<Text>)
            say(at, text());
        else
            say(at, text);
    }
    template <class Text>
    void problem(Place at, const char *kind, Text &&text, const char *labelPrefix = "") {
        ++out.problems;
        epochTrouble = true;
        tell(at, kind, std::forward<Text>(text), labelPrefix);
    }
    bool checking() const { return key && haveStream && key->stream == stream; }

    // The key of epoch e, derived forward from the last one; nullopt when e
    // lies behind it or too far ahead.
    const SealKey *keyFor(std::uint64_t e) {
        if (e < keyEpoch || e - keyEpoch > limits.epochJump || e - keyEpoch > keyBudget)
            return nullptr;
        keyBudget -= e - keyEpoch;
        for (; keyEpoch < e; ++keyEpoch) {
            SealKey next = nextSealKey(epochKey);
            wipeSecret(epochKey.data(), epochKey.size());
            epochKey = next;
            wipeSecret(next.data(), next.size());
        }
        return &epochKey;
    }

    // The epoch's next seal, if the previous one is known (or it is the first).
    bool nextEpochKnown() const { return havePrevSeal || !missingStart; }

    void closeGap() {
        if (!gap.open)
            return;
        gap.open = false;
        const std::uint64_t between = gap.to - gap.from - 1;
        const std::string jump = "seq jumps from " + std::to_string(gap.from) + " to " + std::to_string(gap.to);
        if (gap.late == 0)
            epochLost = true;
        if (gap.late == 0) {
            const std::string range = between == 1 ? "seq " + std::to_string(gap.from + 1)
                                                   : "seq " + std::to_string(gap.from + 1) + " to " +
                                                         std::to_string(gap.to - 1);
            problem(gap.at, kMissing,
                    jump + ": " + plural(between, "record", "records") + " missing (" + range +
                        ") - removed, or a file left out");
        } else if (gap.late >= between) {
            problem(gap.at, kMoved,
                    jump +
                        (between == 1 ? " and the record in between comes later"
                                      : " and the " + std::to_string(between) + " records in between come later") +
                        ": out of order, lines moved");
        } else {
            problem(gap.at, kMovedAndMissing,
                    jump + ": " + std::to_string(gap.late) + " of the " + std::to_string(between) +
                        " records in between come later (out of order, lines moved), " +
                        std::to_string(between - gap.late) + " missing");
        }
    }

    void resetEpoch() {
        epochRecords = 0;
        epochTrouble = false;
        epochLost = false;
        epochBytes.clear();
        epochLines.clear();
        streaming = false;
        builder.reset();
    }

    // Records left with no seal after them.
    void closeEpochUnsealed(const char *why) {
        if (epochRecords != 0) {
            out.unsealed += epochRecords;
            tell(epochFirstAt, kUnsealed, recordsFrom(epochRecords, epochFirstSeq) + " not sealed: " + why);
        }
        resetEpoch();
    }

    void startStream(std::string_view id, std::uint64_t seq, bool changed) {
        const Place at = here();
        if (changed) {
            closeGap();
            problem(at, kStreamChange,
                    "stream changes from " + stream + " to " + std::string(id) +
                        ": records of another numbering (another host or state, or a reinstall) follow");
            closeEpochUnsealed("the stream changed before a seal");
        }
        haveStream = true;
        foreignReported = false;
        stream = std::string(id);
        lastSeq = seq - 1;
        seqAtEnd = false;
        missingStart = seq != 1;
        havePrevSeal = false;
        prevSeal.clear();
        prevEpoch = 0;
        if (missingStart && !changed) {
            ++out.unchecked;
            tell(
                at, kSeqStart,
                "seq starts at " + std::to_string(seq) + ": records 1 to " + std::to_string(seq - 1) +
                    " are not among the files given; the first seal here cannot be checked without the seal before it");
        }
    }

    void checkSeq(std::uint64_t seq) {
        const Place at = here();
        if (!seqAtEnd && seq == lastSeq + 1) {
            lastSeq = seq;
            seqAtEnd = seq == kMaxSeq;
            return;
        }
        if (!seqAtEnd && seq > lastSeq) {
            closeGap();
            if (seq - lastSeq - 1 == badSinceRecord) {
                // The lines reported as no record stand where the records
                // missing were: damaged in place, reported once.
                lastSeq = seq;
                seqAtEnd = seq == kMaxSeq;
                epochLost = true;
                return;
            }
            gap = {true, lastSeq, seq, 0, at};
            lastSeq = seq;
            seqAtEnd = seq == kMaxSeq;
            epochTrouble = true;
            return;
        }
        if (gap.open && seq > gap.from && seq < gap.to) {
            ++gap.late;
            epochTrouble = true;
            if (gap.late >= gap.to - gap.from - 1)
                closeGap();
            return;
        }
        problem(at, kRepeated, [&] {
            return "seq " + std::to_string(seq) + " after seq " + std::to_string(lastSeq) +
                   ": a record repeated, inserted or moved";
        });
    }

    void addRecord(std::string_view line, std::uint64_t seq) {
        const Place at = here();
        if (epochRecords++ == 0) {
            epochFirstSeq = seq;
            epochFirstAt = at;
        }
        lastRecordAt = at;
        if (!checking())
            return;
        if (!streaming && epochBytes.size() + line.size() + 1 > limits.epochBuffer)
            startStreaming();
        if (!streaming)
            epochLines.push_back({epochBytes.size(), at});
        else if (!builder)
            return;
        epochBytes.append(line).push_back('\n');
        if (streaming && epochBytes.size() >= kStreamChunk) {
            builder->addBytes(epochBytes);
            epochBytes.clear();
        }
    }

    // The epoch has outgrown its buffer: from here on its MAC is taken as
    // the records come, under the key of the epoch expected next, and only a
    // seal covering every record since the last seal can be checked.
    void startStreaming() {
        streaming = true;
        epochLines.clear();
        epochLines.shrink_to_fit();
        const SealKey *k = nextEpochKnown() ? keyFor(prevEpoch + 1) : nullptr;
        if (k != nullptr) {
            builder.emplace(*k, prevSeal);
            builder->addBytes(epochBytes);
        }
        epochBytes.clear();
        epochBytes.shrink_to_fit();
    }

    void onSeal(std::string_view line, const Parsed &p) {
        closeGap();
        ++out.seals;
        ++keyBudget;
        const Place at = here();
        const std::uint64_t e = p.epoch, k = p.records, r = epochRecords;
        const std::string name = "seal of epoch " + std::to_string(e);
        const bool foreign = key && key->stream != stream;
        if (foreign && !foreignReported) {
            foreignReported = true;
            problem(at, kForeign,
                    name + " is of stream " + stream + ", not the key's stream " + key->stream +
                        ": its seals cannot be checked with this key");
        }
        bool chainBroken = false;  // the previous seal it was made over is not here
        bool goesBack = false;
        if (havePrevSeal) {
            if (e > prevEpoch + 1) {
                chainBroken = true;
                const std::string text =
                    name + " follows epoch " + std::to_string(prevEpoch) + ": " +
                    (e == prevEpoch + 2 ? "the seal of epoch " + std::to_string(prevEpoch + 1) + " is"
                                        : "the seals of epochs " + std::to_string(prevEpoch + 1) + " to " +
                                              std::to_string(e - 1) + " are") +
                    " missing";
                // Records missing (reported) took the seals between with
                // them: said, but one problem.
                if (epochLost)
                    tell(at, kSealsMissing, text + " (among the records missing above)");
                else
                    problem(at, kSealsMissing, text);
            } else if (e <= prevEpoch) {
                goesBack = true;
                problem(at, kEpochBack,
                        name + " after epoch " + std::to_string(prevEpoch) +
                            ": the epoch repeats or goes back (a seal repeated, inserted or moved)");
            }
        } else if (!missingStart && e != 1) {
            chainBroken = true;
            const std::string text =
                name + " is the first seal: the seals of epochs 1 to " + std::to_string(e - 1) + " are missing";
            if (epochLost)
                tell(at, kSealsMissing, text + " (among the records missing above)");
            else
                problem(at, kSealsMissing, text);
        }
        const bool partStart = !havePrevSeal && missingStart;  // the epoch began in a file not given
        bool countWrong = false;
        if (k > r && !partStart) {
            countWrong = true;
            if (!epochLost)
                problem(at, kCountWrong,
                        name + " covers " + plural(k, "record", "records") + " but " + std::to_string(r) +
                            " come after the seal before it: records removed");
        } else if (k < r && !epochTrouble) {
            out.unsealed += r - k;
            tell(epochFirstAt, kBeforeCoverage,
                 recordsFrom(r - k, epochFirstSeq) + " before the coverage of the " + name +
                     ": not sealed (written while sealing was off)");
        }
        if (key && !foreign && !goesBack && !chainBroken && !countWrong)
            checkMac(line, p, at, name);
        if (!goesBack) {
            havePrevSeal = true;
            prevSeal.assign(line);
            prevEpoch = e;
        }
        resetEpoch();
    }

    void checkMac(std::string_view line, const Parsed &p, Place at, const std::string &name) {
        const std::uint64_t k = p.records, r = epochRecords;
        // The epoch began in a file not given: said once, at its first record.
        if (!havePrevSeal && p.epoch != 1)
            return;
        if (k > r) {
            ++out.unchecked;
            tell(at, kNotChecked, name + " not checked: the records it covers are not all among the files given");
            return;
        }
        if (streaming && (!builder || k != r)) {
            ++out.unchecked;
            tell(at, kNotChecked,
                 name + " not checked: its epoch outgrew the " + std::to_string(limits.epochBuffer >> 20) +
                     " MiB buffer and the seal covers " + std::to_string(k) + " of its " + std::to_string(r) +
                     " records");
            return;
        }
        std::optional<SealMacBuilder> local;
        SealMacBuilder *mac = nullptr;
        Place from = epochFirstAt;
        if (streaming) {
            mac = &*builder;
            mac->addBytes(epochBytes);
        } else {
            const SealKey *epochKeyNow = keyFor(p.epoch);
            if (epochKeyNow == nullptr) {
                ++out.unchecked;
                tell(at, kNotChecked, name + " not checked: its key lies too far past the last epoch");
                return;
            }
            local.emplace(*epochKeyNow, havePrevSeal ? std::string_view(prevSeal) : std::string_view());
            mac = &*local;
            if (k != 0) {
                const RecordAt &first = epochLines[static_cast<std::size_t>(r - k)];
                from = first.at;
                mac->addBytes(std::string_view(epochBytes).substr(first.offset));
            }
        }
        const SealMac got = mac->finish(line.substr(0, p.macAt));
        builder.reset();
        if (sealHex(got) == p.mac)
            return;
        std::string what = name + " does not match";
        if (k != 0) {
            what += " its " + plural(k, "record", "records") + " (" + files[from.file] + ":" + std::to_string(from.line);
            if (k != 1)
                what += " to " + files[lastRecordAt.file] + ":" + std::to_string(lastRecordAt.line);
            what += ")";
        }
        what += epochTrouble ? ": they were changed as reported above"
                             : ": a line was altered, inserted, removed or moved, or the seal forged";
        problem(at, kMismatch, what);
    }

    // The line format has no seals: a file that starts in it is said to be
    // unverifiable once, and its lines in that format are passed over up
    // to the first line of another form.
    bool passedOver(std::string_view line) {
        if (linesDone == 0 && isLineFormat(line)) {
            passingLineFormat = true;
            ++lineFormatFiles;
            ++out.unchecked;
            report(files.back() +
                   ": the line format cannot be verified: sealing needs output_format = json and seal = true\n");
        }
        if (passingLineFormat && isLineFormat(line))
            return true;
        passingLineFormat = false;
        return false;
    }

    void onLine(std::string_view line) {
        ++out.lines;
        if (passedOver(line))
            return;
        Parsed p;
        if (const char *why = parseRecord(line, &p)) {
            ++badSinceRecord;
            problem(
                here(), why, [why] { return std::string(kNotRecord) + why; }, kNotRecord);
            return;
        }
        if (!haveStream)
            startStream(p.stream, p.seq, false);
        else if (p.stream != stream)
            startStream(p.stream, p.seq, true);
        checkSeq(p.seq);
        badSinceRecord = 0;
        if (p.kind == Kind::Seal)
            onSeal(line, p);
        else {
            ++out.records;
            addRecord(line, p.seq);
        }
    }

    void overlongLine() {
        ++out.lines;
        ++badSinceRecord;
        problem(here(), kOverlong, [] {
            return "a line of more than " + std::to_string(kMaxVerifyLine) +
                   " bytes: not a record of this log (skipped)";
        });
    }
};

LogVerifier::LogVerifier(std::optional<VerificationKey> key, Report report, VerifyLimits limits)
    : state_(std::make_unique<State>(std::move(key), std::move(report), limits)) {}

LogVerifier::~LogVerifier() = default;

void LogVerifier::beginFile(std::string name) {
    State &s = *state_;
    s.files.push_back(std::move(name));
    s.kinds.emplace_back();
    s.passingLineFormat = false;
    s.linesDone = 0;
    s.tail.clear();
    s.overlong = false;
}

void LogVerifier::feed(std::string_view bytes) {
    State &s = *state_;
    while (!bytes.empty()) {
        const void *found = std::memchr(bytes.data(), '\n', bytes.size());
        if (found == nullptr) {
            if (s.overlong)
                return;
            if (s.tail.size() + bytes.size() > kMaxVerifyLine) {
                s.overlongLine();
                s.overlong = true;
                s.tail.clear();
                return;
            }
            s.tail.append(bytes);
            return;
        }
        const auto length = static_cast<std::size_t>(static_cast<const char *>(found) - bytes.data());
        if (s.overlong) {
            s.overlong = false;
        } else if (s.tail.size() + length > kMaxVerifyLine) {
            s.overlongLine();
            s.tail.clear();
        } else if (s.tail.empty()) {
            s.onLine(bytes.substr(0, length));
        } else {
            s.tail.append(bytes.substr(0, length));
            s.onLine(s.tail);
            s.tail.clear();
        }
        ++s.linesDone;
        bytes.remove_prefix(length + 1);
    }
}

void LogVerifier::endFile(bool last) {
    State &s = *state_;
    if (s.overlong) {
        ++s.linesDone;
    } else if (!s.tail.empty()) {
        ++s.out.lines;
        if (s.passedOver(s.tail)) {
            // A line of the line format, complete or not: passed over.
        } else if (last) {
            ++s.out.unsealed;
            s.tell(s.here(), kLastCut,
                   "the last line has no newline: a record being written or cut short (not checked)");
        } else {
            s.problem(s.here(), kCutShort, "a line cut short (no newline) at the end of the file: damaged or cut");
        }
        ++s.linesDone;
    }
    s.tail.clear();
    s.overlong = false;
}

void LogVerifier::fileProblem(std::string_view text) {
    State &s = *state_;
    s.problem(s.here(), kFileDamaged, std::string(text));
}

VerifyOutcome LogVerifier::finish() {
    State &s = *state_;
    s.closeGap();
    s.closeEpochUnsealed("no seal follows yet (the tail of a live log is sealed later)");
    // What was held back, file by file.
    for (std::size_t f = 0; f < s.kinds.size(); ++f)
        for (const State::KindCount &k : s.kinds[f])
            if (k.held != 0)
                s.report(s.files[f] + ": ... and " + std::to_string(k.held) + " more of this kind (" + k.label + ")\n");
    VerifyOutcome &o = s.out;
    const bool onlyLineFormat =
        !s.files.empty() && s.lineFormatFiles == s.files.size() && o.records == 0 && o.seals == 0;
    o.status = o.problems != 0 ? 1 : onlyLineFormat ? 2 : (o.unsealed != 0 || o.unchecked != 0) ? 3 : 0;
    std::string text =
        "summary: " + plural(s.files.size(), "file", "files") + ", " + plural(o.lines, "line", "lines") + " (" +
        plural(o.records, "record", "records") + ", " + plural(o.seals, "seal", "seals") +
        "): " + plural(o.problems, "problem", "problems") + ", " + std::to_string(o.unsealed) + " unsealed, " +
        std::to_string(o.unchecked) + " unchecked; " +
        (s.key ? "MACs checked with the key" : "MACs not checked (no --key): sequence and structure only") + " - " +
        (o.status == 0   ? "OK"
         : o.status == 1 ? "PROBLEMS FOUND"
         : o.status == 2 ? "nothing verified: every file is in the line format"
                         : "nothing wrong found, but part of the log is unsealed or unchecked") +
        "\n";
    s.report(text);
    return o;
}

}  // namespace vrex
