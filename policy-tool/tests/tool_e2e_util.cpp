/*
 * Helpers for the policy tool's end-to-end tests: run the built tool binary with given arguments,
 * build the exact usage and try-help texts a test compares output against, and put the sandbox
 * back into a known state. A test typically calls resetState() first, makeStoreDir() when its case
 * needs an existing store directory, then runTool() and compares the process result with usage()
 * or tryHelp() built for the tool() path.
 */
#include "tool_e2e_util.h"

#include <sys/stat.h>

#include <filesystem>

namespace tool_e2e {

const std::string &tool() {
    // Initialised once from the build-time macro and returned by reference, so argv[0] of every
    // run and the program name in expected usage text are the same string.
    static const std::string path = VREX_TOOL_BINARY;
    return path;
}

vrex::testing::ProcessResult runTool(const std::vector<std::string> &args) {
    // The tool path is argv[0], followed by the caller's arguments in order; runTool({"list",
    // "--json"}) runs "<tool> list --json".
    std::vector<std::string> argv{tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vrex::testing::runProcess(argv);
}

std::string usage(const std::string &prog) {
    // The program name is spliced before each command line; the text must match the tool's help
    // output byte for byte, so any change to the tool's help needs the same change here.
    return "VREX Container Policy Tool\n"
           "Usage:\n"
           "  " +
           prog +
           " status [--json] [--metrics FILE] [ID|NAME...]\n"
           "                                Show whether the document, the store and the kernel agree,\n"
           "                                and when and by whom each container's switches were set\n"
           "  " +
           prog +
           " write -p <policy>           Write specific policy\n"
           "  " +
           prog +
           " remove ID|NAME...           Remove containers' policies\n"
           "  " +
           prog +
           " read                        Read current policies\n"
           "  " +
           prog +
           " clear                       Clear all policies\n"
           "  " +
           prog +
           " sync                        Sync XML policies to kernel\n"
           "  " +
           prog +
           " help                        Show this help message\n"
           "  " +
           prog +
           " list [--json]               List policies stored in XML\n"
           "\nOptions anywhere:\n"
           "  -h, --help                    Show this help message and exit\n"
           "  --version                     Show the version and exit\n"
           "\nOptions before the command:\n"
           "  --wait <seconds>              Wait at most this long for a lock (default 30)\n"
           "  --runtime-socket <path>       The container runtime's API socket, for container names\n"
           "                                (default: runtime_socket of /etc/vrex/vrex-log-converter.conf)\n"
           "\nOptions for write command:\n"
           "  -p, --policy <spec>           Specify policy in format: id:global:exec:net:file\n"
           "                                Multiple policies separated by semicolon\n"
           "  -n, --no-xml                  Do not persist to XML (only write to sysfs)\n"
           "\nPolicy format examples:\n"
           "  Single: a1b2c3...:4:1:0:1\n"
           "  Multiple: id1:4:1:0:1;id2:0:0:0:0;id3:2:1:1:1\n"
           "  With the runtime answering, a container name or an id prefix of at least\n"
           "  12 hex digits in place of the id: web1:4:1:0:1\n"
           "\nSwitch values:\n"
           "  Global: 0=OFF, 2=ON, 4=SOFTMODE\n"
           "  Exec/Net/File: 0=DISABLED, 1=ENABLED; 2 and 3 are further statuses the\n"
           "                 framework's scene library may set (list and status show\n"
           "                 them as UNKNOWN(2) and UNKNOWN(3))\n"
           "\nwrite, read, clear, sync, remove and status must be run as root.\n";
}

// For prog "x" this gives "Try 'x --help' for more information.\n".
std::string tryHelp(const std::string &prog) { return "Try '" + prog + " --help' for more information.\n"; }

void resetState() {
    // A missing store directory is not an error here, so this works on a fresh sandbox too.
    std::filesystem::remove_all(kStoreDir);
    // The installed system's scene document, which write and remove update.
    std::filesystem::create_directories(vrex::testing::kSceneDocumentDirectory);
    // Overwritten from the shipped copy on every reset, so edits made by an earlier test's write
    // or remove do not carry over.
    vrex::testing::writeFile(vrex::testing::kSceneDocumentPath, vrex::testing::readFile(VREX_SHIPPED_DOCUMENT));
    struct stat st;
    // Only an existing regular file is emptied; a missing path or any other file type is left as
    // it is.
    if (::stat(kKernel.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        vrex::testing::writeFile(kKernel, "");
}

// Also succeeds when the directory already exists.
void makeStoreDir() { std::filesystem::create_directories(kStoreDir); }

}  // namespace tool_e2e
