// Batch mode's view of a regular input file: its bytes mapped into memory
// rather than copied by read(), window by window. A file cut shorter while
// it is mapped (a rotation by copy and truncate) would raise SIGBUS on the
// pages it lost; while a MappedInput lives, such a fault is answered by
// mapping zero pages over the rest of the mapping, the file is taken as
// ending where it was cut, and shrank() says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrex {

class MappedInput {
public:
    // Maps the first size bytes of fd (a regular file, read from its start).
    // valid() is false when that fails (the caller reads instead).
    MappedInput(int fd, std::uint64_t size);
    ~MappedInput();
    MappedInput(const MappedInput &) = delete;
    MappedInput &operator=(const MappedInput &) = delete;

    bool valid() const { return base_ != nullptr; }
    // Where the file ends as far as this view goes: the mapped size, or
    // less when the file was found cut (not below the bytes handed out).
    std::uint64_t size() const { return size_; }

    // The next window of at most limit bytes, empty at the end of the
    // mapping or once the file is found shorter than the bytes already
    // handed out (shrank() is then true). The file's size is looked at
    // before each window, so that a window holds no byte past its end. A
    // window may be read until the next call, no longer.
    std::string_view next(std::size_t limit);
    bool shrank() const;

private:
    int fd_;
    char *base_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t mapped_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t released_ = 0;  // the bytes before it are no longer mapped in
    bool shrank_ = false;
};

}  // namespace vrex
