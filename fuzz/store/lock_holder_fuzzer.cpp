// Feeds arbitrary text, as /proc/locks, to the search for the holder of a
// timed-out lock. The holder's id is only ever one written in a FLOCK line
// for the file (device fd:01, inode 4242); a line of ours added at the end
// of text that names no holder must be found.
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sysutil/lock_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const dev_t device = makedev(0xfd, 0x01);
    const pid_t holder = vrex::sys::flockHolderIn(text, device, 4242);
    if (holder < 0)
        std::abort();
    if (holder > 0 && text.find(" " + std::to_string(holder) + " ") == std::string::npos)
        std::abort();
    if (holder == 0 &&
        vrex::sys::flockHolderIn(text + "\n9: FLOCK  ADVISORY  WRITE 812 fd:01:4242 0 EOF\n", device, 4242) != 812)
        std::abort();
    return 0;
}
