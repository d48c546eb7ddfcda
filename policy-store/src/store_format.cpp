// The store file's line format. Loading is a line scanner, not an XML parser:
// a line holding "policy" (and neither "<?xml" nor "container_policies")
// yields a record from the attributes it holds, wherever they stand.
#include "vault_store_core/store_format.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "vault_record/container_record.h"
#include "saved_line.h"
#include "vault_store_core/store_error.h"
#include "sysutil/text.h"

namespace vault {

namespace {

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

#define LIT(s) s, sizeof(s) - 1

// Where the attribute reader finds the value of `name` in the line: past
// the name and any run of blanks, quotes and equals signs, up to the next
// quote or the line's end, uncut. False when the name is absent; the value
// may then be empty.
bool attrValueIn(const char *line, size_t len, const char *name, size_t nameLen, std::string_view &value) {
    const char *end = line + len;
    const char *q = static_cast<const char *>(::memmem(line, len, name, nameLen));
    if (q == nullptr)
        return false;
    q += nameLen;
    while (q < end && (*q == ' ' || *q == '"' || *q == '='))
        ++q;
    const char *quote = static_cast<const char *>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    value = std::string_view(q, static_cast<size_t>((quote != nullptr ? quote : end) - q));
    return true;
}

// The attribute reader on a line given by pointer and length: the value as
// attrValueIn finds it, cut to outSize - 1 bytes. A name at the line's very
// end has no value: out is emptied and the answer is false.
bool parseAttrIn(const char *line, size_t len, const char *name, size_t nameLen, char *out, size_t outSize) {
    std::string_view value;
    if (!attrValueIn(line, len, name, nameLen, value))
        return false;
    if (value.data() == line + len) {
        out[0] = '\0';
        return false;
    }
    const size_t n = value.size() < outSize - 1 ? value.size() : outSize - 1;
    std::memcpy(out, value.data(), n);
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
    for (vrex::record::Switch sw : vrex::record::kSwitches) {
        const std::string_view name = vrex::record::switchName(sw);
        put(LIT("\" "));
        put(name.data(), name.size());
        put(LIT("=\""));
        num(vrex::record::switchValue(rec, sw));
    }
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

// Makes `array` the grown block, or reports why there is none: false then,
// and `array` is left as it was.
template <typename T>
bool takeBlock(T *&array, void *block, const char *label) {
    if (block == nullptr) {
        reportSystemError(label);
        return false;
    }
    array = static_cast<T *>(block);
    return true;
}

}  // namespace

int StoreParser::growTo(size_t capacity, const char *label) {
    void *block = std::realloc(records_, capacity * kRecordSize);
    // The capacity counts for both arrays only once both have grown.
    if (!takeBlock(records_, block, label) ||
        !takeBlock(lineNumbers_, std::realloc(lineNumbers_, capacity * sizeof *lineNumbers_), label))
        return -1;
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
        vrex::record::switchField(rec, sw) = *value;
    }
    return append(rec, lineNumber);
}

// Adds bytes to the unfinished line, growing its buffer as a long line needs.
int StoreParser::keepPartial(const char *data, size_t size) {
    if (partialLen_ + size > partialCapacity_) {
        size_t capacity = partialCapacity_ < kMinPartialCapacity ? kMinPartialCapacity : partialCapacity_;
        while (capacity < partialLen_ + size)
            capacity *= 2;
        if (!takeBlock(partial_, std::realloc(partial_, capacity), "realloc"))
            return -1;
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
        ahead[i] = index.hashOf(records_[i]);
        index.prefetch(ahead[i]);
    }
    try {
        std::vector<bool> counted;  // per kept record: its id is counted as duplicated
        for (int i = 0; i < count_; ++i) {
            const uint64_t hash = ahead[i % kAhead];
            if (i + kAhead < count_) {
                ahead[i % kAhead] = index.hashOf(records_[i + kAhead]);
                index.prefetch(ahead[i % kAhead]);
            }
            const bool wholeIds = index.hashesWholeIds();
            int first = index.findOrAdd(records_, records_[i], kept, hash);
            if (index.hashesWholeIds() != wholeIds)
                // The table was rebuilt on another hash: the hashes ahead are stale.
                for (int j = i + 1; j < i + 1 + kAhead && j < count_; ++j)
                    ahead[j % kAhead] = index.hashOf(records_[j]);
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
