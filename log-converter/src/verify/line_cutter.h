// Cuts one file's bytes, in as many pieces as they come, into lines, and
// keeps a line only up to kMaxVerifyLine bytes: a longer one is said to be
// so once and skipped to its newline, so that memory stays bounded whatever
// the file holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vrex {

class LineCutter {
public:
    // What the lines go to.
    class Sink {
    public:
        virtual void onLine(std::string_view line) = 0;
        // A line over the limit, when it is found to be (before its end).
        virtual void onOverlong() = 0;

    protected:
        ~Sink() = default;
    };

    explicit LineCutter(Sink &sink) : sink_(sink) {}

    // A file begins.
    void begin();
    void feed(std::string_view bytes);
    // The file's final line without its newline: empty when there is none
    // (or it is too long, said already).
    std::string_view cutLine() const { return overlong_ ? std::string_view() : std::string_view(tail_); }
    // The file ends: a final line without its newline counts as done.
    void end();
    // Complete lines of the file so far.
    std::uint64_t linesDone() const { return linesDone_; }

private:
    Sink &sink_;
    std::uint64_t linesDone_ = 0;
    std::string tail_;       // the line begun in the last piece
    bool overlong_ = false;  // skipping to the end of an over-long line
};

}  // namespace vrex
