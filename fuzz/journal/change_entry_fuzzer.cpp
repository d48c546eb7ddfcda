// Feeds arbitrary bytes as the values of one change (container id, rule,
// list, SUDO_USER, program, login uid text, reason) and checks what an entry
// promises: every value is valid UTF-8 without a control character, bounded,
// and the syslog line holds exactly the entry's own NAME="value" pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "change_journal/change_journal.h"
#include "sysutil/text.h"

namespace {

// The input cut at NUL bytes into at most `n` parts.
std::vector<std::string> parts(std::string_view input, size_t n) {
    std::vector<std::string> out(n);
    size_t i = 0;
    for (char c : input) {
        if (c == '\0' && i + 1 < n)
            ++i;
        else
            out[i] += c;
    }
    return out;
}

bool plain(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    return vrex::sys::isValidUtf8(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    auto p = parts(std::string_view(reinterpret_cast<const char *>(data), size), 7);
    using namespace vrex::journal;
    Change change;
    change.kind = size % 2 ? Kind::RuleAdd : Kind::Status;
    change.outcome = size % 3 ? Outcome::Failed : Outcome::Done;
    change.containerId = p[0];
    change.rule = p[1];
    change.ruleList = p[2];
    change.detail = p[6];
    change.after = Switches{2, 1, 1, 1};
    Caller caller{0, parseLoginUid(p[5]), p[3], p[4]};
    std::vector<Field> fields = entryFields(change, caller);
    std::string expected;
    for (const Field &f : fields) {
        if (!plain(f.value) || f.value.size() > 5000)
            std::abort();
        if (f.name.rfind("VREX_", 0) == 0 || f.name == "MESSAGE_ID")
            expected += f.name + ";";
    }
    // The names of the line's NAME="value" pairs, a value ending at the first
    // quote not escaped by a backslash.
    std::string line = syslogLine(fields), names;
    if (!plain(line))
        std::abort();
    for (size_t at = line.find("=\""); at != std::string::npos; at = line.find("=\"", at)) {
        size_t start = line.rfind(' ', at) + 1;
        names += line.substr(start, at - start) + ";";
        size_t i = at + 2;
        while (i < line.size() && line[i] != '"')
            i += line[i] == '\\' ? 2 : 1;
        at = i + 1;
    }
    if (names != expected)
        std::abort();
    return 0;
}
