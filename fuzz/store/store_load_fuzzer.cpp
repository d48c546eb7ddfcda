// Feeds arbitrary bytes to the store's file parser, the one load() runs,
// both in one piece and in pieces cut where the input's first byte says, and
// to the attribute reader. Checks what every loaded record must satisfy, that
// the pieces make no difference (to the records and to the count of elements
// left unread), that no "<policy" element is lost without being counted,
// and that no switch value outside its set is loaded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vault_store_core/store_core.h"
#include "sysutil/unique_fd.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

struct Parsed {
    int rc = -1;
    int count = 0;
    size_t unread = 0;
    std::string bytes;       // the records, back to back
    std::string duplicates;  // the duplicated ids, their counts and lines, as text
};

std::string describe(const vault::Duplicates &d) {
    std::string text = std::to_string(d.laterCopies) + "/" + std::to_string(d.ids) + ";";
    for (const auto &dup : d.listed)
        text += std::string(dup.id) + ":" + std::to_string(dup.copies) + ":" + vault::describeDuplicateLines(dup) + ";";
    return text;
}

// Every "<policy" in the text, and every line (one without such an element
// may still hold a record, and be unread for its switch values): a bound on
// what can be counted unread.
size_t unreadBound(const char *text, size_t size) {
    size_t n = 1;
    for (const char *p = text, *end = text + size;
         (p = static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), "<policy", 7))) != nullptr; ++p)
        ++n;
    for (size_t i = 0; i < size; ++i)
        n += text[i] == '\n';
    return n;
}

// Parses text in pieces of `piece` bytes (all at once when 0).
Parsed parse(const char *text, size_t size, size_t piece) {
    vault::StoreParser parser(/*quiet=*/true);
    Parsed out;
    out.rc = parser.reserveFor(size);
    size_t step = piece == 0 ? size : piece;
    for (size_t at = 0; out.rc == 0 && at < size; at += step)
        out.rc = parser.feed(text + at, step < size - at ? step : size - at);
    if (out.rc == 0)
        out.rc = parser.finish();
    out.count = parser.count();
    out.unread = parser.unread();
    const vault::Duplicates &dups = parser.duplicates();
    out.duplicates = describe(dups);
    // Each id counted stands for at least one dropped copy, and only so many are listed.
    if (dups.ids > dups.laterCopies || dups.listed.size() > vault::kMaxListedDuplicateIds ||
        dups.listed.size() > dups.ids)
        std::abort();
    vrex::sys::MallocPtr<_ContainerPolicy> records(parser.take());
    if ((out.count == 0) != (records == nullptr))
        std::abort();
    vault::RecordIdIndex index;
    if (out.rc == 0 && index.reserve(static_cast<size_t>(out.count)) != 0)
        out.rc = -1;
    for (int i = 0; i < out.count; ++i) {
        if (!vault::is_valid_container_id(records.get()[i].container_id))
            std::abort();
        // Only switch values the kernel knows are loaded.
        if (vrex::record::firstInvalidSwitch(records.get()[i]))
            std::abort();
        // No id is loaded twice.
        if (out.rc == 0 && index.findOrAdd(records.get(), records.get()[i], i) >= 0)
            std::abort();
    }
    if (records)
        out.bytes.assign(reinterpret_cast<const char *>(records.get()), out.count * sizeof(_ContainerPolicy));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);

    Parsed whole = parse(text, size, 0);
    if (whole.rc != 0)
        return 0;  // out of memory
    size_t piece = size > 0 ? 1 + data[0] % 97 : 1;
    Parsed pieces = parse(text, size, piece);
    if (pieces.rc == 0 && (pieces.count != whole.count || pieces.bytes != whole.bytes ||
                           pieces.unread != whole.unread || pieces.duplicates != whole.duplicates))
        std::abort();
    // Elements are counted once each: never more unread than there are.
    if (whole.unread > unreadBound(text, size))
        std::abort();

    // The attribute reader on the first line, into a small buffer.
    std::string line(text, strnlen(text, size));
    line = line.substr(0, line.find('\n'));
    char out[16];
    std::memset(out, 0x7f, sizeof out);
    if (vault::parse_attr(line.c_str(), "id", out, sizeof out) && std::strlen(out) >= sizeof out)
        std::abort();
    return 0;
}
