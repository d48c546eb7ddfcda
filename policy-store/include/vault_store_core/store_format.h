// The store file's text: the fixed lines around the records, the policy line
// that save writes, and the line scanner that load runs over the bytes,
// incrementally, as they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vault_record/container_record.h"
#include "vault_store.h"

namespace vault {

// The installed C struct is the kernel's record, byte for byte.
static_assert(vrex::record::KernelRecord<_ContainerPolicy>, "_ContainerPolicy must be the kernel record's layout");

// The record's sizes, as the store's code names them.
using vrex::record::kContainerIdLength;
using vrex::record::kRecordSize;

// The declaration and the opening root element, and the closing one.
inline constexpr std::string_view kStoreHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container_policies>\n";
inline constexpr std::string_view kStoreTail = "</container_policies>\n";
// The longest policy line: three digits for every switch.
inline constexpr size_t kMaxPolicyLine = 14 + 64 + 10 + 3 + 8 + 3 + 7 + 3 + 8 + 3 + 4;

// Writes the record's line to out (room for kMaxPolicyLine bytes), exactly as
// "  <policy id=\"%s\" global=\"%u\" exec=\"%u\" net=\"%u\" file=\"%u\"/>\n";
// returns its length.
size_t formatPolicyLine(const _ContainerPolicy &rec, char *out);

// Copies the value of attribute `name` of `line` into out (at most
// out_size - 1 bytes, NUL-terminated); false when absent or empty.
bool parse_attr(const char *line, const char *name, char *out, size_t out_size);

// How many duplicated ids a message names, and how many line numbers of each:
// a store doubled by a bad merge yields a few lines on a console, not
// thousands. The counts are always whole.
inline constexpr size_t kMaxListedDuplicateIds = 16;
inline constexpr size_t kMaxListedDuplicateLines = 8;

// An id stored on more than one line.
struct DuplicateId {
    char id[65] = {};
    size_t copies = 0;                            // every copy, the first one included
    size_t lines[kMaxListedDuplicateLines] = {};  // line numbers of the first copies, in file order
    size_t listed = 0;                            // how many of lines are set
};

// The later copies of ids in a store. Only the first copy of an id becomes a
// record: pushing two records for one id would leave the kernel with the
// last, whichever that is. Like an unread element, a later copy blocks writes.
struct Duplicates {
    size_t laterCopies = 0;           // copies dropped
    size_t ids = 0;                   // ids stored more than once
    std::vector<DuplicateId> listed;  // the first kMaxListedDuplicateIds of them, in order of their second copy
};

// "3 and 7", "3, 7 and 9", "3, 7, ..., 31 and 4 more": the copies' line numbers.
std::string describeDuplicateLines(const DuplicateId &dup);

// Finds the earlier record with the same id among those indexed so far:
// an open-addressing table of indices into an array of records, sized once
// for `count` records (ids compared byte for byte: letter case counts). Each
// slot keeps part of its id's hash beside the index, so that a probe reads
// the record only when that part matches: the records stay out of the cache.
//
// Ids are hex digests, so a few of their bytes pick a slot as well as all 64
// do: the hash first reads the last 16 of them, mixed with a key drawn once
// per process. Ids chosen to share those bytes would all land on one run of
// slots; when probes grow that long the table is rebuilt once on a hash of
// the whole id, and stays so.
// The last steps of the index's hashes: spread every bit of h over the low
// ones that pick a slot (shift, multiply by an odd factor, shift).
inline uint64_t spreadHashBits(uint64_t h, uint64_t factor) {
    h ^= h >> 32;
    h *= factor;
    return h ^ (h >> 29);
}

class RecordIdIndex {
public:
    // -1 when memory runs out (reported).
    int reserve(size_t count);
    // The index of an indexed record with rec's id, or -1 after indexing
    // rec as `index` of `base`. The records indexed so far are base[0] to
    // base[index - 1]: each call adds the next one or finds its earlier copy.
    int findOrAdd(const _ContainerPolicy *base, const _ContainerPolicy &rec, int index) {
        return findOrAdd(base, rec, index, hashOf(rec));
    }
    // The same with this index's hashOf(rec) already known. A hash taken
    // before hashesWholeIds() turned true leads to the wrong slot: take it
    // again.
    int findOrAdd(const _ContainerPolicy *base, const _ContainerPolicy &rec, int index, uint64_t hash) {
        // Ids that share the sampled bytes share a hash: a walk past a long
        // run of slots, or past the walks' allowance so far, sends the table
        // over to the whole id's hash.
        size_t limit = SIZE_MAX;
        if (!wholeId_) {
            const size_t allowed = kProbesPerRecord * static_cast<size_t>(index) + kProbesSlack;
            limit = allowed > probes_ ? allowed - probes_ : 0;
            if (limit > kLongRun)
                limit = kLongRun;
        }
        const auto tag = static_cast<uint32_t>(hash >> 32);
        for (size_t at = static_cast<size_t>(hash) & mask_, steps = 0;; at = (at + 1) & mask_, ++steps) {
            if (steps > limit) {
                rehashWholeIds(base, index);
                return findOrAdd(base, rec, index, wholeIdHash(rec));
            }
            Slot &slot = slots_[at];
            if (slot.index < 0) {
                slot = Slot{tag, index};
                probes_ += steps;
                return -1;
            }
            if (slot.tag == tag &&
                std::memcmp(base[slot.index].container_id, rec.container_id, kContainerIdLength) == 0) {
                probes_ += steps;
                return slot.index;
            }
        }
    }
    // The hash that picks rec's slot in this table, as it hashes now.
    uint64_t hashOf(const _ContainerPolicy &rec) const { return wholeId_ ? wholeIdHash(rec) : sampleHash(rec); }
    // Asks the processor for the slot a hash leads to, ahead of its findOrAdd.
    void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[static_cast<size_t>(hash) & mask_]); }
    // Whether the table was rebuilt on the whole id's hash.
    bool hashesWholeIds() const { return wholeId_; }

private:
    // Random ids in a table at most three quarters full pass a few slots per
    // lookup on average; one walk past 64 happens now and then (about one
    // load in 30 of 2,500 random ids), past 256 practically never. The
    // allowance per record is what bounds ids chosen to share a hash.
    static constexpr size_t kLongRun = 256;
    static constexpr size_t kProbesPerRecord = 8;
    static constexpr size_t kProbesSlack = 1024;

    struct Slot {
        uint32_t tag;  // the hash's upper half
        int index;     // -1: empty
    };
    // The last 16 bytes of the id, mixed with the key: ids numbered in
    // sequence and padded on the left differ there too.
    uint64_t sampleHash(const _ContainerPolicy &rec) const {
        uint64_t a, b;
        std::memcpy(&a, rec.container_id + kContainerIdLength - 2 * sizeof a, sizeof a);
        std::memcpy(&b, rec.container_id + kContainerIdLength - sizeof b, sizeof b);
        return spreadHashBits((a ^ key_[0]) * 0x9e3779b97f4a7c15ull + (b ^ key_[1]) * 0xbf58476d1ce4e5b9ull,
                              0x94d049bb133111ebull);
    }
    static uint64_t wholeIdHash(const _ContainerPolicy &rec);
    // Puts every record indexed so far back, hashed on the whole id.
    void rehashWholeIds(const _ContainerPolicy *base, int indexed);

    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;
    uint64_t key_[2] = {};  // the process's key, taken by reserve
    bool wholeId_ = false;
    size_t probes_ = 0;  // slots passed over by all the lookups so far
};

// Turns store file bytes into records, fed in pieces of any size: lines are
// cut exactly as they would be in one piece. A line ends at a newline (runs
// of newlines are one separator); a NUL byte ends the text of its line.
// Identifiers breaking the rule are reported on standard error unless quiet.
//
// It also counts the "<policy" elements that did not become records, because
// a save would drop them: those on lines the scanner ignores, all but the
// first on a line (and any after a NUL byte), those skipped for their
// identifier, and those whose tag is not closed ("/>" or "</policy>") on
// their own line; such an element is not loaded either, since its attributes
// on later lines would be read as missing.
class StoreParser {
public:
    explicit StoreParser(bool quiet = false) : quiet_(quiet) {}
    ~StoreParser();
    StoreParser(const StoreParser &) = delete;
    StoreParser &operator=(const StoreParser &) = delete;

    // Makes room for as many records as `textSize` bytes can hold (within a
    // cap), so that a large store is not copied by repeated doubling. 0, or
    // -1 when memory runs out (reported).
    int reserveFor(size_t textSize);
    // Parses every line these bytes complete and keeps the unfinished rest
    // for the next call. 0, or -1 when memory runs out (reported).
    int feed(const char *data, size_t size);
    // Parses the unfinished last line, if any, then drops the later copies
    // of ids: the end of the input.
    int finish();

    int count() const { return count_; }
    // The "<policy" elements met so far that did not become records.
    size_t unread() const { return unread_; }
    // The later copies of ids dropped by finish().
    const Duplicates &duplicates() const { return duplicates_; }
    // Hands the records over: a malloc'd array, nullptr when there are none.
    _ContainerPolicy *take();

private:
    int parseLine(const char *line, size_t len, size_t lineNumber);
    int append(const _ContainerPolicy &rec, size_t lineNumber);
    int dropDuplicates();
    void noteDuplicate(int first, size_t lineNumber, std::vector<bool> &counted);
    // The array is full (or was never made): room for more, or the limit reported.
    int makeRoom();
    // Room for `capacity` records; a failure is reported under `label`.
    int growTo(size_t capacity, const char *label);
    int keepPartial(const char *data, size_t size);

    bool quiet_;
    _ContainerPolicy *records_ = nullptr;
    size_t *lineNumbers_ = nullptr;  // the line of each record, for the duplicates' messages
    size_t capacity_ = 0;
    int count_ = 0;
    size_t unread_ = 0;
    Duplicates duplicates_;
    size_t line_ = 1;          // the number of the line being read
    char *partial_ = nullptr;  // the unfinished line carried to the next feed
    size_t partialLen_ = 0;
    size_t partialCapacity_ = 0;
};

}  // namespace vault
