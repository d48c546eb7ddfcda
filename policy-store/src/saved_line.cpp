// The two quick readers of a store line as save writes it: any such line
// yields the record the general line scanner would read from it, without
// its searches.
#include "saved_line.h"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "vault_record/container_record.h"
#include "vault_store_core/store_format.h"

#define LIT(s) s, sizeof(s) - 1

namespace vault {

namespace {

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
}  // namespace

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

namespace {

// The line as save writes it when every switch value is one digit, as every
// valid value is: the head, the identifier, and the rest with the digits
// where the template holds '0'.
constexpr std::string_view kShortLineHead = "  <policy id=\"";
constexpr std::string_view kShortLineTail = "\" global=\"0\" exec=\"0\" net=\"0\" file=\"0\"/>\n";
constexpr size_t kShortLineDigits[] = {10, 19, 27, 36};
static_assert(kShortLineLength == kShortLineHead.size() + kContainerIdLength + kShortLineTail.size());
static_assert(kShortLineTail[kShortLineDigits[0]] == '0' && kShortLineTail[kShortLineDigits[1]] == '0' &&
              kShortLineTail[kShortLineDigits[2]] == '0' && kShortLineTail[kShortLineDigits[3]] == '0');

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

}  // namespace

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

}  // namespace vault
