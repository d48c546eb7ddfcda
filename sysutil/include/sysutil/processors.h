// Whether a second thread of work would run beside the first: the
// processors this process may use (its affinity), and the load the host's
// other work puts on them.
#pragma once

#include <sched.h>
#include <stdlib.h>

namespace vrex::sys {

// The processors this process may run on (1 when that cannot be read).
inline unsigned usableProcessors() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    const int count = CPU_COUNT(&cpus);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

// True when this process may use two processors or more and the one-minute
// load average leaves one of them idle: a second thread costs more work in
// all, and gains only where it runs beside the first rather than in turn
// with the host's other work.
inline bool processorFree() {
    double load = 0;
    const unsigned processors = usableProcessors();
    return processors >= 2 && ::getloadavg(&load, 1) == 1 && load + 1 <= static_cast<double>(processors);
}

}  // namespace vrex::sys
