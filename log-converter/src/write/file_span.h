// An open file of the event log and a run of its bytes, as the readers of
// what a killed run wrote (the replay, the seal's recovery) walk it.
#pragma once

#include "sysutil/io.h"
#include "sysutil/own_file.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vrex {

struct FileSpan : sys::FileId {
    sys::UniqueFd fd;
    std::uint64_t offset = 0;  // where the run starts, or the cursor in it
    std::uint64_t end = 0;     // where it ends: the file's size when opened

    const sys::FileId &id() const { return *this; }
    sys::FileId &id() { return *this; }
    // Up to size bytes from offset at (a read a signal interrupts is made
    // again); fewer where the file ends or cannot be read.
    std::size_t readAt(std::uint64_t at, char *into, std::size_t size) const;
};

// A regular file opened without blocking (a FIFO at the name must not hold
// anyone up), its whole length; noFollow: not through a link at the name.
// nullopt when it is none.
std::optional<FileSpan> openFileSpan(const std::string &path, bool noFollow);

}  // namespace vrex
