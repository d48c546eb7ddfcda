// The store file's line format. Loading is a line scanner, not an XML parser:
// a line holding "policy" (and neither "<?xml" nor "container_policies")
// yields a record from the attributes it holds, wherever they stand.
#include "store_format.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "container_record.h"
#include "store_error.h"
#include "sysutil/text.h"

namespace vault {

namespace {

using vrex::record::kContainerIdLength;
using vrex::record::kRecordSize;

constexpr size_t kMaxAttrNameLength = 256;
// A switch value is shown in a message up to this many bytes.
constexpr size_t kMaxShownValue = 64;
constexpr size_t kInitialCapacity = 16;
// A line that yields a record holds "policy", "id" and 64 hexadecimal
// characters, none of which can overlap; with its newline that is 73 bytes.
constexpr size_t kMinPolicyLine = 73;
// Beyond this many records (4.5 MB) the array grows by doubling instead.
constexpr size_t kMaxInitialCapacity = 65536;
constexpr size_t kMinPartialCapacity = 256;
// A records' array of at least this many bytes is taken in 2 MiB pages where
// the kernel gives them (see allocateRecords).
constexpr size_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kHugeArrayFrom = kHugePage / 4;

#define LIT(s) s, sizeof(s) - 1

// Where the value of `name` starts in the line: past the name and any run
// of blanks, quotes and equals signs. nullptr when the name is absent.
const char *valueStart(const char *line, size_t len, const char *name, size_t nameLen) {
    const char *end = line + len;
    const char *hit = static_cast<const char *>(::memmem(line, len, name, nameLen));
    if (hit == nullptr)
        return nullptr;
    const char *q = hit + nameLen;
    while (q < end && (*q == ' ' || *q == '"' || *q == '='))
        ++q;
    return q;
}

// Where the attribute reader finds the value of `name` in the line: past
// the name and any run of blanks, quotes and equals signs, up to the next
// quote or the line's end, uncut. False when the name is absent; the value
// may then be empty.
bool attrValueIn(const char *line, size_t len, const char *name, size_t nameLen, std::string_view &value) {
    const char *end = line + len;
    const char *q = valueStart(line, len, name, nameLen);
    if (q == nullptr)
        return false;
    const char *quote = static_cast<const char *>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    value = std::string_view(q, static_cast<size_t>((quote != nullptr ? quote : end) - q));
    return true;
}

// The attribute reader on a line given by pointer and length.
bool parseAttrIn(const char *line, size_t len, const char *name, size_t nameLen, char *out, size_t outSize) {
    const char *end = line + len;
    const char *q = valueStart(line, len, name, nameLen);
    if (q == nullptr)
        return false;
    if (q == end) {
        out[0] = '\0';
        return false;
    }
    size_t room = outSize - 1;
    size_t avail = static_cast<size_t>(end - q);
    size_t scan = avail < room ? avail : room;
    const char *quote = static_cast<const char *>(std::memchr(q, '"', scan));
    size_t n = quote != nullptr ? static_cast<size_t>(quote - q) : scan;
    std::memcpy(out, q, n);
    out[n] = '\0';
    return true;
}

bool contains(const char *line, size_t len, const char *needle, size_t needleLen) {
    return ::memmem(line, len, needle, needleLen) != nullptr;
}

// A character that continues an element name ("<policyList" is not "<policy").
bool isNameChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || u >= 0x80;
}

// The first "<policy" element start in [from, end), or nullptr.
const char *findElement(const char *from, const char *end) {
    static constexpr size_t kOpenLen = sizeof "<policy" - 1;
    while (from < end) {
        auto *hit = static_cast<const char *>(::memmem(from, static_cast<size_t>(end - from), "<policy", kOpenLen));
        if (hit == nullptr)
            return nullptr;
        const char *after = hit + kOpenLen;
        if (after == end || !isNameChar(*after))
            return hit;
        from = after;
    }
    return nullptr;
}

size_t countElements(const char *line, size_t len) {
    size_t n = 0;
    for (const char *at = line, *end = line + len; (at = findElement(at, end)) != nullptr; ++at)
        ++n;
    return n;
}

// Whether the first element of the line's text is closed before the next
// one starts, or the text ends.
bool firstElementClosed(const char *text, size_t len) {
    const char *end = text + len;
    const char *first = findElement(text, end);
    if (first == nullptr)
        return false;  // the element counted lies after a NUL byte: never read
    const char *next = findElement(first + 1, end);
    const char *stop = next != nullptr ? next : end;
    size_t span = static_cast<size_t>(stop - first);
    return contains(first, span, LIT("/>")) || contains(first, span, LIT("</policy>"));
}

// Reads 1 to 3 decimal digits at *p (before end) ending in a quote. A value
// outside the switch's set is left to the general path, which reports it.
bool fastNumber(const char *&p, const char *end, uint8_t &value) {
    unsigned v = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9' && digits < 3) {
        v = v * 10u + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
    }
    if (digits == 0 || p >= end || *p != '"')
        return false;
    value = static_cast<uint8_t>(v & 0xffu);
    return v <= 255;
}

bool fastLiteral(const char *&p, const char *end, const char *lit, size_t litLen) {
    if (static_cast<size_t>(end - p) < litLen || std::memcmp(p, lit, litLen) != 0)
        return false;
    p += litLen;
    return true;
}

// The line exactly as save writes it, with a valid identifier and switch
// values of 1 to 3 digits. For such a line every rule of the general path
// gives the same record: it holds "policy", no "<?xml" and no
// "container_policies", and none of the names "id", "global", "exec", "net",
// "file" can occur in a hexadecimal identifier or before its own attribute.
bool parseCanonicalLine(const char *line, size_t len, _ContainerPolicy &rec) {
    const char *p = line;
    const char *end = line + len;
    if (!fastLiteral(p, end, LIT("  <policy id=\"")))
        return false;
    if (static_cast<size_t>(end - p) < kContainerIdLength + 1)
        return false;
    if (!vrex::record::allHexDigits(std::string_view(p, kContainerIdLength)))
        return false;
    const char *id = p;
    p += kContainerIdLength;
    if (!fastLiteral(p, end, LIT("\" global=\"")) || !fastNumber(p, end, rec.global_switch))
        return false;
    if (!fastLiteral(p, end, LIT("\" exec=\"")) || !fastNumber(p, end, rec.exec_control))
        return false;
    if (!fastLiteral(p, end, LIT("\" net=\"")) || !fastNumber(p, end, rec.network_control))
        return false;
    if (!fastLiteral(p, end, LIT("\" file=\"")) || !fastNumber(p, end, rec.file_protection))
        return false;
    if (!fastLiteral(p, end, LIT("\"/>")) || p != end)
        return false;
    std::memcpy(rec.container_id, id, kContainerIdLength);
    rec.container_id[kContainerIdLength] = '\0';
    // A value outside its switch's set is left to the general path, which
    // names it; checked field by field, as this runs for every record.
    using vrex::record::isControlValue;
    return vrex::record::isGlobalSwitchValue(rec.global_switch) && isControlValue(rec.exec_control) &&
           isControlValue(rec.network_control) && isControlValue(rec.file_protection);
}

// The line as save writes it when every switch value is one digit, as every
// valid value is: the head, the identifier, and the rest with the digits
// where the template holds '0'.
constexpr std::string_view kShortLineHead = "  <policy id=\"";
constexpr std::string_view kShortLineTail = "\" global=\"0\" exec=\"0\" net=\"0\" file=\"0\"/>\n";
constexpr size_t kShortLineDigits[] = {10, 19, 27, 36};
constexpr size_t kShortLineLength = kShortLineHead.size() + kContainerIdLength + kShortLineTail.size();
static_assert(kShortLineTail[kShortLineDigits[0]] == '0' && kShortLineTail[kShortLineDigits[1]] == '0' &&
              kShortLineTail[kShortLineDigits[2]] == '0' && kShortLineTail[kShortLineDigits[3]] == '0');
static_assert(kShortLineLength == 119);

// Whether the kContainerIdLength bytes at p are all hexadecimal digits, as
// vrex::record::allHexDigits says, 16 at a time: the bytes that are not are
// marked in one vector, read out as two words at the end.
bool idAllHex(const char *p) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    static_assert(kContainerIdLength % sizeof(Bytes) == 0);
    Bytes bad{};
    for (size_t at = 0; at < kContainerIdLength; at += sizeof(Bytes)) {
        Bytes c;
        std::memcpy(&c, p + at, sizeof c);
        const Bytes digit = c - static_cast<unsigned char>('0');
        const Bytes letter = (c | static_cast<unsigned char>(0x20)) - static_cast<unsigned char>('a');
        bad |= reinterpret_cast<Bytes>((digit > 9) & (letter > 5));
    }
    uint64_t halves[2];
    std::memcpy(halves, &bad, sizeof halves);
    return (halves[0] | halves[1]) == 0;
}

// The fixed bytes of such a line as 8-byte words at given offsets in the
// line, each with a mask of the bytes that must match (the digits need not):
// a few word compares instead of a hundred byte compares. The words take the
// processor's byte order, as the line's bytes loaded into a word do.
struct LineWords {
    static constexpr size_t kCount = 8;
    size_t at[kCount] = {};
    uint64_t want[kCount] = {};
    uint64_t keep[kCount] = {};

    constexpr LineWords() {
        char line[kShortLineLength] = {};
        unsigned char mask[kShortLineLength] = {};
        for (size_t i = 0; i < kShortLineHead.size(); ++i) {
            line[i] = kShortLineHead[i];
            mask[i] = 0xff;
        }
        const size_t tail = kShortLineHead.size() + kContainerIdLength;
        for (size_t i = 0; i < kShortLineTail.size(); ++i) {
            line[tail + i] = kShortLineTail[i];
            mask[tail + i] = 0xff;
        }
        for (size_t digit : kShortLineDigits)
            mask[tail + digit] = 0;
        // The head in two overlapping words, the tail in six, the last one
        // ending with the newline.
        const size_t offsets[kCount] = {0,        kShortLineHead.size() - 8, tail,      tail + 8,
                                        tail + 16, tail + 24,               tail + 32, kShortLineLength - 8};
        for (size_t k = 0; k < kCount; ++k) {
            std::array<char, 8> bytes{};
            std::array<unsigned char, 8> bits{};
            for (size_t i = 0; i < 8; ++i) {
                bytes[i] = line[offsets[k] + i];
                bits[i] = mask[offsets[k] + i];
            }
            at[k] = offsets[k];
            want[k] = std::bit_cast<uint64_t>(bytes);
            keep[k] = std::bit_cast<uint64_t>(bits);
        }
    }
};
constexpr LineWords kLineWords;

// Reads the kShortLineLength bytes at p, newline included, into rec when
// they are such a line with a valid identifier and values of their sets;
// false (rec untouched) otherwise. Whatever it reads, the line scanner and
// parseLine would read the same record from it: it is a canonical line.
bool parseShortLine(const char *p, _ContainerPolicy &rec) {
    uint64_t differ = 0;
    for (size_t k = 0; k < LineWords::kCount; ++k) {
        uint64_t word;
        std::memcpy(&word, p + kLineWords.at[k], sizeof word);
        differ |= (word ^ kLineWords.want[k]) & kLineWords.keep[k];
    }
    if (differ != 0)
        return false;
    const char *tail = p + kShortLineHead.size() + kContainerIdLength;
    const char *id = p + kShortLineHead.size();
    if (!idAllHex(id))
        return false;
    uint8_t digits[4];
    for (size_t i = 0; i < 4; ++i)
        // A byte below '0' wraps round to a value outside every set.
        digits[i] = static_cast<uint8_t>(tail[kShortLineDigits[i]] - '0');
    using vrex::record::isControlValue;
    if (!vrex::record::isGlobalSwitchValue(digits[0]) || !isControlValue(digits[1]) || !isControlValue(digits[2]) ||
        !isControlValue(digits[3]))
        return false;
    std::memcpy(rec.container_id, id, kContainerIdLength);
    rec.container_id[kContainerIdLength] = '\0';
    rec.global_switch = digits[0];
    rec.exec_control = digits[1];
    rec.network_control = digits[2];
    rec.file_protection = digits[3];
    return true;
}

uint64_t idHash(const char *id) {
    // Each word times its own odd constant, which loses nothing of it; the
    // products are independent of each other, so the processor works on all
    // eight at once. The last steps spread every bit over the low ones that
    // pick the slot.
    static constexpr uint64_t kFactors[8] = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull,
                                             0xff51afd7ed558ccdull, 0xc4ceb9fe1a85ec53ull, 0x2545f4914f6cdd1dull,
                                             0xd6e8feb86659fd93ull, 0xa0761d6478bd642full};
    uint64_t products[8];
    for (size_t i = 0; i < 8; ++i) {
        uint64_t word;
        std::memcpy(&word, id + 8 * i, sizeof word);
        products[i] = word * kFactors[i];
    }
    uint64_t h = ((products[0] + products[1]) + (products[2] + products[3])) +
                 ((products[4] + products[5]) + (products[6] + products[7]));
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return h;
}

}  // namespace

size_t formatPolicyLine(const _ContainerPolicy &rec, char *out) {
    char *p = out;
    auto put = [&p](const char *s, size_t n) {
        std::memcpy(p, s, n);
        p += n;
    };
    auto num = [&p](uint8_t v) {
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *p++ = static_cast<char>('0' + (v / 10) % 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    put(LIT("  <policy id=\""));
    put(rec.container_id, kContainerIdLength);
    put(LIT("\" global=\""));
    num(rec.global_switch);
    put(LIT("\" exec=\""));
    num(rec.exec_control);
    put(LIT("\" net=\""));
    num(rec.network_control);
    put(LIT("\" file=\""));
    num(rec.file_protection);
    put(LIT("\"/>\n"));
    return static_cast<size_t>(p - out);
}

bool parse_attr(const char *line, const char *name, char *out, size_t out_size) {
    if (line == nullptr || name == nullptr || out == nullptr || out_size == 0)
        return false;
    size_t nameLen = ::strnlen(name, kMaxAttrNameLength + 1);
    if (nameLen == 0 || nameLen > kMaxAttrNameLength)
        return false;
    return parseAttrIn(line, std::strlen(line), name, nameLen, out, out_size);
}

std::string describeDuplicateLines(const DuplicateId &dup) {
    std::string text;
    for (size_t i = 0; i < dup.listed; ++i) {
        if (i > 0)
            text += i + 1 == dup.listed && dup.copies == dup.listed ? " and " : ", ";
        text += std::to_string(dup.lines[i]);
    }
    if (dup.copies > dup.listed)
        text += " and " + std::to_string(dup.copies - dup.listed) + " more";
    return text;
}

int RecordIdIndex::reserve(size_t count) {
    // At most three quarters full: the tags keep the longer probes cheap,
    // and a smaller table stays in the cache.
    size_t size = 16;
    while (size < count + count / 3)
        size *= 2;
    slots_.reset(new (std::nothrow) Slot[size]);
    if (!slots_) {
        reportSystemError("malloc", ENOMEM);
        return -1;
    }
    // Every byte 0xff: every index -1, every slot empty.
    std::memset(slots_.get(), 0xff, size * sizeof(Slot));
    mask_ = size - 1;
    return 0;
}

uint64_t RecordIdIndex::hashOf(const _ContainerPolicy &rec) { return idHash(rec.container_id); }

void RecordIdIndex::prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[static_cast<size_t>(hash) & mask_]); }

int RecordIdIndex::findOrAdd(const _ContainerPolicy *base, const _ContainerPolicy &rec, int index) {
    return findOrAdd(base, rec, index, hashOf(rec));
}

int RecordIdIndex::findOrAdd(const _ContainerPolicy *base, const _ContainerPolicy &rec, int index, uint64_t hash) {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t at = static_cast<size_t>(hash) & mask_;; at = (at + 1) & mask_) {
        Slot &slot = slots_[at];
        if (slot.index < 0) {
            slot = Slot{tag, index};
            return -1;
        }
        if (slot.tag == tag && std::memcmp(base[slot.index].container_id, rec.container_id, kContainerIdLength) == 0)
            return slot.index;
    }
}

StoreParser::~StoreParser() {
    std::free(records_);
    std::free(lineNumbers_);
    std::free(partial_);
}

int StoreParser::reserveFor(size_t textSize) {
    size_t bound = textSize / kMinPolicyLine + 1;
    if (bound > kMaxInitialCapacity)
        bound = kMaxInitialCapacity;
    size_t capacity = bound > kInitialCapacity ? bound : kInitialCapacity;
    return capacity <= capacity_ ? 0 : growTo(capacity, "malloc");
}

namespace {

// A fresh array for a large store. Each 4 KiB page of it costs a page fault
// when the parser first writes there, about a microsecond apiece: a 10,000-
// record store faulted 170 times, 0.2 ms, as long as parsing it. The same
// array in 2 MiB pages faults once per 2 MiB. The block comes from malloc's
// family, so callers free it as any other; where the kernel gives no large
// pages the advice is ignored and it faults as before.
void *allocateRecords(size_t bytes) {
    if (bytes < kHugeArrayFrom)
        return std::malloc(bytes);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void *block = std::aligned_alloc(kHugePage, rounded);
    if (block != nullptr)
        (void)::madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

}  // namespace

int StoreParser::growTo(size_t capacity, const char *label) {
    void *block =
        records_ == nullptr ? allocateRecords(capacity * kRecordSize) : std::realloc(records_, capacity * kRecordSize);
    if (block == nullptr) {
        reportSystemError(label);
        return -1;
    }
    records_ = static_cast<_ContainerPolicy *>(block);
    // The capacity counts for both arrays only once both have grown.
    void *lines = std::realloc(lineNumbers_, capacity * sizeof *lineNumbers_);
    if (lines == nullptr) {
        reportSystemError(label);
        return -1;
    }
    lineNumbers_ = static_cast<size_t *>(lines);
    capacity_ = capacity;
    return 0;
}

int StoreParser::makeRoom() {
    if (count_ == INT_MAX) {
        reportFailure("Too many policies in XML");
        return -1;
    }
    return capacity_ == 0 ? reserveFor(0) : growTo(capacity_ * 2, "realloc");
}

_ContainerPolicy *StoreParser::take() {
    _ContainerPolicy *p = count_ > 0 ? records_ : nullptr;
    if (count_ == 0)
        std::free(records_);
    records_ = nullptr;
    std::free(lineNumbers_);
    lineNumbers_ = nullptr;
    capacity_ = 0;
    count_ = 0;
    return p;
}

// Called for every record: kept in the line parser, the rare growth out of it.
[[gnu::always_inline]] inline int StoreParser::append(const _ContainerPolicy &rec, size_t lineNumber) {
    if ((count_ == INT_MAX || static_cast<size_t>(count_) == capacity_) && makeRoom() != 0)
        return -1;
    std::memcpy(&records_[count_], &rec, kRecordSize);
    lineNumbers_[count_] = lineNumber;
    ++count_;
    return 0;
}

// One line of the file (no newline, not empty). Returns -1 only when the
// record could not be appended.
int StoreParser::parseLine(const char *line, size_t len, size_t lineNumber) {
    _ContainerPolicy rec;
    std::memset(&rec, 0, sizeof rec);
    if (parseCanonicalLine(line, len, rec))
        return append(rec, lineNumber);
    std::memset(&rec, 0, sizeof rec);

    // Every element of the line, also past a NUL byte, is unread unless the
    // first one becomes the line's record below.
    const size_t elements = countElements(line, len);
    // The text of a line ends at a NUL byte, as for any C string.
    if (const void *nul = std::memchr(line, '\0', len))
        len = static_cast<size_t>(static_cast<const char *>(nul) - line);
    if (!contains(line, len, LIT("policy")) || contains(line, len, LIT("<?xml")) ||
        contains(line, len, LIT("container_policies"))) {
        unread_ += elements;
        return 0;
    }
    if (elements > 0 && !firstElementClosed(line, len)) {
        unread_ += elements;
        return 0;
    }
    // The line's record, if any, stands for its first element; the others
    // are never read.
    if (elements > 1)
        unread_ += elements - 1;
    const size_t firstElement = elements > 0 ? 1 : 0;

    char id[kContainerIdLength + 1];
    if (!parseAttrIn(line, len, LIT("id"), id, sizeof id)) {
        unread_ += firstElement;
        return 0;
    }
    if (!vrex::record::isValidContainerId(id)) {
        if (!quiet_)
            std::fprintf(stderr, "Invalid container ID in XML: %s\n", vrex::sys::escaped(id).c_str());
        unread_ += firstElement;
        return 0;
    }
    std::memcpy(rec.container_id, id, sizeof id);

    uint8_t *const fields[] = {&rec.global_switch, &rec.exec_control, &rec.network_control, &rec.file_protection};
    for (vrex::record::Switch sw : vrex::record::kSwitches) {
        const std::string_view name = vrex::record::switchName(sw);
        std::string_view text;
        // A missing switch is 0; one that is present must be a value of its
        // set, or the line is not read (and so blocks writes, as any line
        // the store cannot read does).
        if (!attrValueIn(line, len, name.data(), name.size(), text))
            continue;
        std::optional<uint8_t> value = vrex::record::parseSwitchValue(sw, text);
        if (!value) {
            if (!quiet_)
                std::fprintf(stderr, "Invalid switch value in XML on line %zu: %s=\"%s\" (%s)\n", lineNumber,
                             name.data(), vrex::sys::escapedPrefix(text, kMaxShownValue).c_str(),
                             vrex::record::allowedSwitchValues(sw).c_str());
            // The line stands for one record even without a "<policy" element.
            unread_ += firstElement > 0 ? firstElement : 1;
            return 0;
        }
        *fields[static_cast<size_t>(sw)] = *value;
    }
    return append(rec, lineNumber);
}

// Adds bytes to the unfinished line, growing its buffer as a long line needs.
int StoreParser::keepPartial(const char *data, size_t size) {
    if (partialLen_ + size > partialCapacity_) {
        size_t capacity = partialCapacity_ < kMinPartialCapacity ? kMinPartialCapacity : partialCapacity_;
        while (capacity < partialLen_ + size)
            capacity *= 2;
        void *grown = std::realloc(partial_, capacity);
        if (grown == nullptr) {
            reportSystemError("realloc");
            return -1;
        }
        partial_ = static_cast<char *>(grown);
        partialCapacity_ = capacity;
    }
    std::memcpy(partial_ + partialLen_, data, size);
    partialLen_ += size;
    return 0;
}

int StoreParser::feed(const char *data, size_t size) {
    const char *p = data;
    const char *end = data + size;
    if (partialLen_ > 0) {
        // The first newline completes the line carried from the last piece.
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size));
        if (nl == nullptr)
            return keepPartial(p, size);
        if (keepPartial(p, static_cast<size_t>(nl - p)) != 0 || parseLine(partial_, partialLen_, line_) != 0)
            return -1;
        partialLen_ = 0;
        ++line_;
        p = nl + 1;
    }
    while (p < end) {
        // Nearly every line is one save wrote: read it in place, straight
        // into the array, without looking for its end first.
        if (static_cast<size_t>(end - p) >= kShortLineLength && static_cast<size_t>(count_) < capacity_ &&
            count_ != INT_MAX && parseShortLine(p, records_[count_])) {
            lineNumbers_[count_] = line_;
            ++count_;
            ++line_;
            p += kShortLineLength;
            continue;
        }
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr)
            return keepPartial(p, static_cast<size_t>(end - p));
        if (nl != p && parseLine(p, static_cast<size_t>(nl - p), line_) != 0)
            return -1;
        ++line_;
        p = nl + 1;
    }
    return 0;
}

int StoreParser::finish() {
    if (partialLen_ > 0) {
        size_t len = partialLen_;
        partialLen_ = 0;
        if (parseLine(partial_, len, line_) != 0)
            return -1;
    }
    return dropDuplicates();
}

void StoreParser::noteDuplicate(int first, size_t lineNumber, std::vector<bool> &counted) {
    ++duplicates_.laterCopies;
    auto &listed = duplicates_.listed;
    if (!counted[static_cast<size_t>(first)]) {
        // The id's second copy: the id counts once, and its first copy is listed with it.
        counted[static_cast<size_t>(first)] = true;
        ++duplicates_.ids;
        if (listed.size() < kMaxListedDuplicateIds) {
            DuplicateId &added = listed.emplace_back();
            std::memcpy(added.id, records_[first].container_id, kContainerIdLength);
            added.copies = 1;
            added.lines[0] = lineNumbers_[first];
            added.listed = 1;
        }
    }
    for (DuplicateId &dup : listed) {
        if (std::memcmp(dup.id, records_[first].container_id, kContainerIdLength) != 0)
            continue;
        ++dup.copies;
        if (dup.listed < kMaxListedDuplicateLines)
            dup.lines[dup.listed++] = lineNumber;
        return;
    }
}

// Keeps the first copy of each id, in file order, by moving the records
// kept down over the dropped ones.
int StoreParser::dropDuplicates() {
    if (count_ < 2)
        return 0;
    RecordIdIndex index;
    if (index.reserve(static_cast<size_t>(count_)) != 0)
        return -1;
    int kept = 0;
    // The table is too large for the nearest caches and every id lands in a
    // random slot: the slots of the next few records are fetched while this
    // one is looked up. A record ahead is never one moved down over.
    constexpr int kAhead = 8;
    uint64_t ahead[kAhead];
    for (int i = 0; i < kAhead && i < count_; ++i) {
        ahead[i] = RecordIdIndex::hashOf(records_[i]);
        index.prefetch(ahead[i]);
    }
    try {
        std::vector<bool> counted;  // per kept record: its id is counted as duplicated
        for (int i = 0; i < count_; ++i) {
            const uint64_t hash = ahead[i % kAhead];
            if (i + kAhead < count_) {
                ahead[i % kAhead] = RecordIdIndex::hashOf(records_[i + kAhead]);
                index.prefetch(ahead[i % kAhead]);
            }
            int first = index.findOrAdd(records_, records_[i], kept, hash);
            if (first >= 0) {
                if (counted.empty())
                    counted.resize(static_cast<size_t>(count_));
                noteDuplicate(first, lineNumbers_[i], counted);
                continue;
            }
            if (kept != i) {
                std::memcpy(&records_[kept], &records_[i], kRecordSize);
                lineNumbers_[kept] = lineNumbers_[i];
            }
            ++kept;
        }
    } catch (const std::bad_alloc &) {
        reportSystemError("malloc");
        return -1;
    }
    count_ = kept;
    return 0;
}

}  // namespace vault
