/*
 * Splits a file's bytes into lines across any number of feed() calls. A line split across pieces
 * is held in tail_ until its newline arrives. A line over kMaxVerifyLine is reported to the sink
 * once and its bytes are dropped up to its newline. Call begin() before each file and end() after
 * it.
 */
#include "verify/line_cutter.h"

#include "verify/log_verifier.h"

#include <cstring>

namespace vrex {

void LineCutter::begin() {
    linesDone_ = 0;
    tail_.clear();
    overlong_ = false;
}

void LineCutter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const void *found = std::memchr(bytes.data(), '\n', bytes.size());
        if (found == nullptr) {
            // This line was already reported as over-long, so its bytes are dropped until a
            // newline appears.
            if (overlong_)
                return;
            if (tail_.size() + bytes.size() > kMaxVerifyLine) {
                sink_.onOverlong();
                overlong_ = true;
                tail_.clear();
                return;
            }
            tail_.append(bytes);
            return;
        }
        const auto length = static_cast<std::size_t>(static_cast<const char *>(found) - bytes.data());
        // The newline ends the line being skipped: it counts as done and is not reported again.
        if (overlong_) {
            overlong_ = false;
        } else if (tail_.size() + length > kMaxVerifyLine) {
            sink_.onOverlong();
            tail_.clear();
        } else if (tail_.empty()) {
            sink_.onLine(bytes.substr(0, length));
        } else {
            tail_.append(bytes.substr(0, length));
            sink_.onLine(tail_);
            tail_.clear();
        }
        ++linesDone_;
        bytes.remove_prefix(length + 1);
    }
}

void LineCutter::end() {
    if (overlong_ || !tail_.empty())
        ++linesDone_;
    tail_.clear();
    overlong_ = false;
}

}  // namespace vrex
