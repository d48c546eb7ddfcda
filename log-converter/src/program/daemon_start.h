// The checks a daemon start makes before it follows anything: its settings,
// the seal's keys, the one running instance, and that it reads and replaces
// none of its own files. Each failure is the line that says why the start is
// refused.
#pragma once

#include "program/config.h"
#include "program/instance_lock.h"
#include "write/epoch_sealer.h"

#include "sysutil/result.h"

#include <memory>
#include <string>

namespace vrex {

class Logger;

// The settings a start refuses before it opens anything of its own (the
// position file's directory is made when missing).
sys::Status<> checkStartSettings(Logger &logger, const Config &config);

// The seal's keys, kept beside the position file; none when not sealing.
sys::Result<std::unique_ptr<EpochSealer>> openSealer(Logger &logger, const Config &config, const sys::SteadyTime &time);

// Takes the lock of the one instance writing outputLog, its mended files
// logged as warnings.
sys::Status<> takeInstanceLock(Logger &logger, InstanceLock &lock, const std::string &outputLog);

// Neither the input nor the metrics file is one of the program's own files;
// checked once both logs exist, so that a link to either is recognised too.
sys::Status<> checkNoOwnFileReused(const Config &config);

// The metrics file may be none of the files the daemon reads or writes: its
// replacement would destroy them. The file it is ("the input log PATH"...),
// "" when none.
std::string metricsFileClash(const Config &config);

}  // namespace vrex
