// Starting a thread where running out of threads is an error to report, not
// an exception to escape.
#pragma once

#include "sysutil/result.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vrex::sys {

// Starts `body` on a new thread held by `thread`. When the system cannot
// start one, `thread` is left as it was and the failure reads
// "cannot start <what>: <reason>".
template <typename Body>
Status<> startThread(std::thread &thread, const std::string &what, Body &&body) {
    try {
        thread = std::thread(std::forward<Body>(body));
    } catch (const std::system_error &e) {
        return Failure("cannot start " + what + ": " + e.what());
    }
    return {};
}

}  // namespace vrex::sys
