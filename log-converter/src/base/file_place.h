// A place in a file: which file (its device and inode, as stat gives them)
// and a byte offset in it, as the follower's position, the output's mark in
// the replay state and the seal's epoch start name it. The structs that hold
// a file (open, found or read back) take its identity the same way, so that
// "the same file" is one comparison of id()s everywhere.
#pragma once

#include "sysutil/path.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vrex {

struct FilePlace : sys::FileId {
    std::uint64_t offset = 0;

    FilePlace() = default;
    FilePlace(const sys::FileId &file, std::uint64_t at) : sys::FileId(file), offset(at) {}
    FilePlace(std::uint64_t device, std::uint64_t inode, std::uint64_t at)
        : FilePlace(sys::FileId{device, inode}, at) {}
    const sys::FileId &id() const { return *this; }
    bool operator==(const FilePlace &) const = default;
};

// The identity of the file stat or fstat described.
inline sys::FileId statFileId(const struct stat &st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// "<device> <inode> <offset>" in decimal without leading zeros, no newline:
// how every saved file of the daemon writes a place.
inline std::string placeText(const sys::FileId &file, std::uint64_t offset) {
    return std::to_string(file.device) + " " + std::to_string(file.inode) + " " + std::to_string(offset);
}

}  // namespace vrex
