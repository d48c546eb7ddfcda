// The follower's saved position: which file (device and inode, and a
// fingerprint of its content) and the byte offset just past the last
// complete line handed on; with it, what the consumer of the lines saved
// for a restart after a crash, as text of its own that the follower keeps
// without reading it.
//
// The file is text, replaced atomically:
//
//   vrex-log-converter position 3
//   input <device> <inode> <offset>
//   head <length> <digest>        the first line, or the first 4 KiB
//   tail <length> <digest>        the 4 KiB (at most) before the offset
//   <the consumer's state>        whole lines, only when it has one
//   check <digest>                the digest of every byte before this line
//
// Digests are 32 lower-case hexadecimal digits; numbers are decimal without
// leading zeros. Form 2 (the same under another first line: an older
// consumer state) is still read, and so is the oldest form, one line
// "<device> <inode> <offset>" (no fingerprint, no consumer state).
#pragma once

#include "base/file_place.h"
#include "base/key_digest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrex {

// How much of the content the fingerprint covers at either end.
inline constexpr std::uint64_t kFingerprintBytes = 4096;

using FilePosition = FilePlace;

// The content a position was taken in: the digest of the file's first line
// (or first 4 KiB, whichever ends first, never past the offset) and of the
// bytes before the offset (4 KiB, or all of them when fewer).
struct ContentFingerprint {
    std::uint32_t headLength = 0;
    KeyDigest head;
    std::uint32_t tailLength = 0;
    KeyDigest tail;

    bool operator==(const ContentFingerprint &) const = default;
};

struct SavedPosition {
    FilePosition position;
    // Absent in the older form.
    std::optional<ContentFingerprint> fingerprint;
    // What the consumer of the lines saved with the position: whole lines,
    // each ending in a newline, that only the consumer reads. Empty when it
    // had nothing to save, and always in the oldest form.
    std::string consumerState;

    bool operator==(const SavedPosition &) const = default;
};

// The text of the file: the current form; the oldest, one-line form for a
// position without a fingerprint (it carries no consumer state).
std::string formatPosition(const SavedPosition &saved);

// Accepts exactly the text formatPosition writes, in any form, with a check
// that matches, and form 2; anything else (damaged, foreign) gives nullopt.
// The consumer's state is handed on as it was written.
std::optional<SavedPosition> parsePosition(std::string_view text);

// The digest the check line carries for the text before it.
std::string positionCheck(std::string_view body);

// Reads and parses the file. A missing file gives nullopt with an empty
// *error; an unreadable, damaged or foreign one gives nullopt and says why.
std::optional<SavedPosition> loadPosition(const std::string &path, std::string *error);

// Writes a temporary file beside path, syncs it, renames it over path and
// syncs the directory. On failure the temporary file is removed, path is
// left as it was, and *error says why; so it is, without a write, for a
// position whose text could not be read back (a consumer state too long or
// not of whole lines, or without a fingerprint to go with). The file is
// readable by its owner only: the consumer's state may hold secrets.
bool savePosition(const std::string &path, const SavedPosition &saved, std::string *error);

// Where the file of a saved position went: the path of a regular file, in
// the directory of besidePath, with this device and inode (a log renamed by
// rotation keeps both). Symbolic links are not followed. nullopt when there
// is none; *error is set only when the directory cannot be read.
std::optional<std::string> findSavedFile(const std::string &besidePath, std::uint64_t device, std::uint64_t inode,
                                         std::string *error);

struct FoundFile : sys::FileId {
    std::string path;

    const sys::FileId &id() const { return *this; }
};

// The file of a saved position in the directory of besidePath: the one
// with its device and inode (findSavedFile), or else, when a fingerprint is
// given and the directory could be read, the one with its content before
// offset (findFileWithContent). nullopt when neither finds it; *error is
// set only when the directory cannot be read.
std::optional<FoundFile> findPositionFile(const std::string &besidePath, const sys::FileId &id, std::uint64_t offset,
                                          const std::optional<ContentFingerprint> &fingerprint, std::string *error);

// At most this many files in a directory have their content compared by
// findFileWithContent: a directory holds a few rotated logs, and a full one
// must not hold the start up.
inline constexpr int kMaxContentCandidates = 64;

// A regular file in the directory of besidePath whose content is the one
// fingerprint was taken of before offset (compareContent gives Same): the
// file of a saved position whose file system came back under another device
// number, or whose rotated copy carries it. Symbolic links are not
// followed. nullopt when there is none; *error is set only when the
// directory cannot be read.
std::optional<FoundFile> findFileWithContent(const std::string &besidePath, std::uint64_t offset,
                                             const ContentFingerprint &fingerprint, std::string *error);

// The fingerprint of the content of the open file fd before offset; false
// when those bytes cannot all be read (the file became shorter).
bool takeFingerprint(int fd, std::uint64_t offset, ContentFingerprint *fingerprint);

enum class ContentMatch {
    Same,      // the content the position was taken in: resume at it
    LostTail,  // shorter than the offset but beginning as before: its
               // writer lost its end (a crash); resume at its end
    Different  // other content (copied and truncated, or an inode reused)
};

// How the open file fd compares with the content a position was taken in;
// *why says what differs when it is not the same.
ContentMatch compareContent(int fd, std::uint64_t offset, const ContentFingerprint &fingerprint, std::string *why);

}  // namespace vrex
