// Shared fixture: UTC time, and a diagnostic logger of the test's own writing
// to a fresh file that the test can read back.
#pragma once

#include "convert/log_converter.h"
#include "base/logger.h"
#include "test_util.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace vrex::testing {

class LoggedTest : public ::testing::Test {
protected:
    // The logger is ready before the members of a derived fixture (a
    // converter, a writer) are made with it.
    LoggedTest() {
        setenv("TZ", "UTC", 1);
        tzset();
        CaptureOutput quiet;  // init reports the open on standard output
        logger_.init(logPath_, true);
    }
    std::string logText() const { return readFile(logPath_); }

    TempDir dir_;
    const std::string logPath_ = dir_.file("diag.log");
    Logger logger_;
};

}  // namespace vrex::testing
