// Feeds arbitrary bytes to the event log's verifier: the input is a key
// file's text and the log's files, separated by lines "%%" (a part that is
// not a key file's text leaves the key out; a part starting with gzip's
// magic is inflated). Whatever the files hold, the verifier ends with its
// summary and a status of 0 to 3 (2 only when every file is in the line
// format); every report names a file and line, or a file alone (a file in
// the line format, the findings of a kind held back); no kind is told more
// than its bound in a file; status 0 comes with no report at all; and the
// files fed in pieces of any size give the same reports as fed whole.
#include "seal/seal_mac.h"
#include "verify/verify_files.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxInput = 1 << 18;

struct Result {
    std::string out;
    vrex::VerifyOutcome outcome;
};

Result run(const std::optional<vrex::VerificationKey> &key, const std::vector<std::string_view> &files,
           std::size_t piece) {
    Result result;
    // Small limits, so that the streamed MAC, the key derivation's bound and
    // the end of the window of records that arrived twice are reached by
    // small inputs.
    vrex::LogVerifier verifier(
        key, [&](std::string_view line) { result.out += line; }, vrex::VerifyLimits{4096, 64, 8});
    for (std::size_t i = 0; i < files.size(); ++i) {
        verifier.beginFile("f" + std::to_string(i));
        std::string_view rest = files[i];
        const auto source = [&](char *buffer, std::size_t size) -> long {
            const std::size_t n = std::min({size, piece, rest.size()});
            std::memcpy(buffer, rest.data(), n);
            rest.remove_prefix(n);
            return static_cast<long>(n);
        };
        if (vrex::feedLogFile(verifier, source) != vrex::FeedResult::Done)
            __builtin_trap();
        verifier.endFile(i + 1 == files.size());
    }
    result.outcome = verifier.finish();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput)
        return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = input.find("\n%%\n", at);
        if (end == std::string_view::npos) {
            parts.push_back(input.substr(at));
            break;
        }
        parts.push_back(input.substr(at, end + 1 - at));
        at = end + 4;
    }
    const std::optional<vrex::VerificationKey> key = vrex::parseVerificationKey(parts[0]);
    parts.erase(parts.begin());
    const Result whole = run(key, parts, kMaxInput);
    const vrex::VerifyOutcome &o = whole.outcome;
    if (o.status < 0 || o.status > 3)
        __builtin_trap();
    if ((o.status == 1) != (o.problems != 0))
        __builtin_trap();
    // Report lines, then the summary.
    const std::size_t summary = whole.out.rfind("summary: ");
    if (summary == std::string::npos || whole.out.back() != '\n' ||
        whole.out.find('\n', summary) != whole.out.size() - 1)
        __builtin_trap();
    if (o.status == 0 && summary != 0)
        __builtin_trap();
    std::size_t lineFormatFiles = 0;
    for (std::size_t at = 0; at < summary;) {
        const std::size_t end = whole.out.find('\n', at);
        std::string_view line(whole.out.data() + at, end - at);
        if (line.substr(0, 1) != "f")
            __builtin_trap();
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon + 1 >= line.size())
            __builtin_trap();
        const std::string_view rest = line.substr(colon + 1);
        lineFormatFiles += rest.starts_with(" the line format cannot be verified");
        if (!(rest[0] >= '1' && rest[0] <= '9') && !rest.starts_with(" the line format cannot be verified") &&
            !rest.starts_with(" ... and "))
            __builtin_trap();
        at = end + 1;
    }
    if (o.status == 2 && lineFormatFiles != parts.size())
        __builtin_trap();
    // A file's findings of one kind: at most the bound told, then one line
    // for the rest. With the "seq N after seq M" kind, for instance.
    for (std::size_t f = 0; f < parts.size(); ++f) {
        const std::string prefix = "f" + std::to_string(f) + ":";
        std::size_t repeats = 0;
        for (std::size_t at = 0; at < summary;) {
            const std::size_t end = whole.out.find('\n', at);
            const std::string_view line(whole.out.data() + at, end - at);
            repeats += line.starts_with(prefix) && line.ends_with(": a record repeated, inserted or moved");
            at = end + 1;
        }
        if (repeats > vrex::kMaxReportsPerKind)
            __builtin_trap();
    }
    const std::size_t piece = 1 + (size % 61);
    if (run(key, parts, piece).out != whole.out)
        __builtin_trap();
    return 0;
}
