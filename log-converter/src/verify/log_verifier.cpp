#include "verify/log_verifier.h"

#include "base/event_text.h"
#include "verify/epoch_keys.h"
#include "verify/finding_report.h"
#include "verify/line_cutter.h"
#include "verify/record_line.h"
#include "verify/seq_window.h"

#include <algorithm>

namespace vrex {

using record_line::hostOf;
using record_line::isLineFormat;
using record_line::Kind;
using record_line::kMaxSeq;
using record_line::Parsed;
using record_line::parseRecord;

using namespace finding;

namespace {

// In streaming mode the records are handed to the MAC in pieces this big.
constexpr std::size_t kStreamChunk = 1 << 20;
// The longest host name the summary shows.
constexpr std::size_t kMaxHostShown = 256;

}  // namespace

struct LogVerifier::State final : LineCutter::Sink {
    using Place = FindingPlace;
    struct RecordAt {
        std::size_t offset;  // in epochBytes
        Place at;
    };

    std::optional<VerificationKey> key;
    FindingReport findings;
    VerifyLimits limits;
    VerifyOutcome out;

    // Files whose first line is in the line format; the current file's
    // lines in that format are being passed over.
    std::size_t lineFormatFiles = 0;
    bool passingLineFormat = false;
    LineCutter lines{*this};

    // The stream and its numbering.
    bool haveStream = false;
    bool foreignReported = false;  // its seals are not the key's stream: said once
    std::string stream;
    std::uint64_t lastSeq = 0;
    bool seqAtEnd = false;  // lastSeq is 2^64-1: no record may follow
    // A jump of seq, reported once it is known whether the records in
    // between come later (moved) or never (missing).
    SeqGap gap;

    // The seal chain.
    bool missingStart = false;  // the stream's first record here is not seq 1
    bool havePrevSeal = false;
    std::string prevSeal;
    std::uint64_t prevEpoch = 0;
    EpochKeys keys;

    // The epoch open: its records since the last seal.
    std::uint64_t epochRecords = 0;
    std::uint64_t epochFirstSeq = 0;
    Place epochFirstAt, lastRecordAt;
    bool epochTrouble = false;         // a problem in it was reported already
    bool epochLost = false;            // records of it missing (reported): its seal's count and epoch follow from that
    std::uint64_t badSinceRecord = 0;  // lines no record since the last record
    std::string epochBytes;            // its records, newlines included
    std::vector<RecordAt> epochLines;
    bool streaming = false;                 // past the buffer: the MAC taken as the records come
    std::optional<SealMacBuilder> builder;  // streaming with a key that can check it

    // The stream's last records and seals, to tell one that arrived twice.
    SeqWindow seen;

    State(std::optional<VerificationKey> k, Report r, VerifyLimits l)
        : key(std::move(k)), findings(std::move(r)), limits(l), keys(key, l.epochJump), seen(l.duplicateWindow) {}
    ~State() {
        if (key)
            wipeSecret(key->key.data(), key->key.size());
    }

    Place here() const { return {static_cast<std::uint32_t>(findings.fileCount() - 1), lines.linesDone() + 1}; }
    template <class Text>
    void tell(Place at, const char *kind, Text &&text, const char *labelPrefix = "") {
        findings.tell(at, kind, std::forward<Text>(text), labelPrefix);
    }
    template <class Text>
    void problem(Place at, const char *kind, Text &&text, const char *labelPrefix = "") {
        ++out.problems;
        epochTrouble = true;
        tell(at, kind, std::forward<Text>(text), labelPrefix);
    }
    bool checking() const { return key && haveStream && key->stream == stream; }

    // The epoch's next seal, if the previous one is known (or it is the first).
    bool nextEpochKnown() const { return havePrevSeal || !missingStart; }

    void closeGap() {
        if (!gap.open)
            return;
        gap.open = false;
        if (gap.late == 0)
            epochLost = true;
        problem(gap.at, gap.kind(), gap.text());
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
        seen.clear();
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
        if (!seqAtEnd && seq >= lastSeq + 1) {
            if (seq != lastSeq + 1) {
                closeGap();
                // Lines reported as no record that stand where the records
                // missing were: damaged in place, reported once.
                if (seq - lastSeq - 1 == badSinceRecord) {
                    epochLost = true;
                } else {
                    gap = {true, lastSeq, seq, 0, at};
                    epochTrouble = true;
                }
            }
            lastSeq = seq;
            seqAtEnd = seq == kMaxSeq;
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

    // True when a record of this seq was seen within the window: the same
    // line is counted as arrived twice, another is a problem; either way it
    // goes no further. Otherwise the line is remembered.
    bool seenBefore(std::string_view line, std::uint64_t seq) {
        Place first;
        const SeqWindow::Match match = seen.check(line, seq, here(), &first);
        if (match == SeqWindow::Match::New)
            return false;
        if (match == SeqWindow::Match::Same) {
            ++out.twice;
            return true;
        }
        problem(here(), kRepeated, [&] {
            return "seq " + std::to_string(seq) + " after seq " + std::to_string(lastSeq) +
                   ": a record repeated, inserted or moved, and not the same as the record of seq " +
                   std::to_string(seq) + " at " + findings.fileName(first.file) + ":" + std::to_string(first.line) +
                   " (two records under one seq: one of them forged or altered)";
        });
        return true;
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
        const SealKey *k = nextEpochKnown() ? keys.keyFor(prevEpoch + 1) : nullptr;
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
        keys.sealRead();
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
                sealsMissing(at, text);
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
            sealsMissing(at, text);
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

    void sealsMissing(Place at, const std::string &text) {
        // Records missing (reported) took the seals between with them:
        // said, but one problem.
        if (epochLost)
            tell(at, kSealsMissing, text + " (among the records missing above)");
        else
            problem(at, kSealsMissing, text);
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
            const SealKey *epochKeyNow = keys.keyFor(p.epoch);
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
            what += " its " + plural(k, "record", "records") + " (" + findings.fileName(from.file) + ":" +
                    std::to_string(from.line);
            if (k != 1)
                what += " to " + findings.fileName(lastRecordAt.file) + ":" + std::to_string(lastRecordAt.line);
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
        if (lines.linesDone() == 0 && isLineFormat(line)) {
            passingLineFormat = true;
            ++lineFormatFiles;
            ++out.unchecked;
            findings.line(findings.fileName(here().file) +
                          ": the line format cannot be verified: sealing needs output_format = json and seal = true\n");
        }
        if (passingLineFormat && isLineFormat(line))
            return true;
        passingLineFormat = false;
        return false;
    }

    void onLine(std::string_view line) override {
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
        if (out.host.empty() && p.kind != Kind::Seal)
            out.host = std::string(hostOf(line, p, kMaxHostShown));
        if (seenBefore(line, p.seq)) {
            badSinceRecord = 0;
            return;
        }
        checkSeq(p.seq);
        badSinceRecord = 0;
        if (p.kind == Kind::Seal)
            onSeal(line, p);
        else {
            ++out.records;
            addRecord(line, p.seq);
        }
    }

    void onOverlong() override {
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
    s.findings.beginFile(std::move(name));
    s.passingLineFormat = false;
    s.lines.begin();
}

void LogVerifier::feed(std::string_view bytes) { state_->lines.feed(bytes); }

void LogVerifier::endFile(bool last) {
    State &s = *state_;
    const std::string_view cut = s.lines.cutLine();
    if (!cut.empty()) {
        ++s.out.lines;
        if (s.passedOver(cut)) {
            // A line of the line format, complete or not: passed over.
        } else if (last) {
            ++s.out.unsealed;
            s.tell(s.here(), kLastCut,
                   "the last line has no newline: a record being written or cut short (not checked)");
        } else {
            s.problem(s.here(), kCutShort, "a line cut short (no newline) at the end of the file: damaged or cut");
        }
    }
    s.lines.end();
}

void LogVerifier::fileProblem(std::string_view text) {
    State &s = *state_;
    s.problem(s.here(), kFileDamaged, std::string(text));
}

VerifyOutcome LogVerifier::finish(bool summary) {
    State &s = *state_;
    s.closeGap();
    s.closeEpochUnsealed("no seal follows yet (the tail of a live log is sealed later)");
    VerifyOutcome &o = s.out;
    const std::size_t files = s.findings.fileCount();
    const bool onlyLineFormat = files != 0 && s.lineFormatFiles == files && o.records == 0 && o.seals == 0;
    s.findings.finish(o, onlyLineFormat, s.key.has_value(), summary);
    return o;
}

}  // namespace vrex
