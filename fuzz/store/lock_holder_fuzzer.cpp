// Feeds arbitrary text, as /proc/locks, to the search for the holders of a
// timed-out lock (device fd:01, inode 4242). Every id found is one written in
// the text, and there are at most a few; a line of ours added at the end is
// found whenever there is room for it, whether it names the file's device or
// another one (as overlayfs does), and one of the device comes before one of
// another device.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sysutil/lock_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const dev_t device = makedev(0xfd, 0x01);
    const std::vector<pid_t> holders = vrex::sys::flockHoldersIn(text, device, 4242);
    if (holders.size() > 16)
        std::abort();
    for (pid_t holder : holders)
        if (holder <= 0 || text.find(" " + std::to_string(holder) + " ") == std::string::npos)
            std::abort();
    if (holders.size() >= 15)
        return 0;
    const std::vector<pid_t> more =
        vrex::sys::flockHoldersIn(text + "\n9: FLOCK  ADVISORY  WRITE 813 fd:07:4242 0 EOF"
                                         "\n9: FLOCK  ADVISORY  WRITE 812 fd:01:4242 0 EOF\n",
                                  device, 4242);
    const auto same = std::find(more.begin(), more.end(), 812), other = std::find(more.begin(), more.end(), 813);
    if (same == more.end() || other == more.end() ||
        (std::find(holders.begin(), holders.end(), 813) == holders.end() && other < same))
        std::abort();
    return 0;
}
