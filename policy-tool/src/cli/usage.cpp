/*
 * Reads the command line around the commands and prints the tool's text. run first calls
 * answer_help_or_version, which scans every word but skips option values, then
 * take_leading_options, which strips --wait and --runtime-socket off the front. The write command
 * then calls parse_write_options, which runs getopt_long over a copy of its own words. Every usage
 * error ends in usage_error, which gives the exit status 1.
 */
#include "cli/usage.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/runtime_names.h"
#include "sysutil/text.h"

#ifndef VREX_VERSION
// Without a build-time definition, --version prints "unknown".
#define VREX_VERSION "unknown"
#endif

namespace policy_tool {
namespace {

// The longest wait for a lock that --wait accepts: a day.
constexpr double kMaxWaitSeconds = 86400;

// The seconds of "--wait": a decimal number from 0 to kMaxWaitSeconds.
std::optional<std::chrono::milliseconds> parse_wait(std::string_view text) {
    double seconds = 0;
    // The fixed format takes "30" or "1.5" but not "1e3"; NaN and infinity are caught by the range
    // test below.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    // !(seconds >= 0) refuses NaN as well as negatives; "-0" parses as -0.0, passes, and gives 0
    // ms.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0) ||
        seconds > kMaxWaitSeconds)
        return std::nullopt;
    // Rounds to the nearest millisecond: 1.2345 s gives 1234.5 + 0.5, so 1235 ms; 0.0004 s gives 0
    // ms. The largest value, 86400 s, is 86400000 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

}  // namespace

void print_usage(const char *prog) {
    std::printf("VREX Container Policy Tool\n");
    std::printf("Usage:\n");
    std::printf("  %s status [--json] [--metrics FILE] [ID|NAME...]\n", prog);
    std::printf("                                Show whether the document, the store and the kernel agree,\n");
    std::printf("                                and when and by whom each container's switches were set\n");
    std::printf("  %s write -p <policy>           Write specific policy\n", prog);
    std::printf("  %s remove ID|NAME...           Remove containers' policies\n", prog);
    std::printf("  %s read                        Read current policies\n", prog);
    std::printf("  %s clear                       Clear all policies\n", prog);
    std::printf("  %s sync                        Sync XML policies to kernel\n", prog);
    std::printf("  %s help                        Show this help message\n", prog);
    std::printf("  %s list [--json]               List policies stored in XML\n", prog);
    std::printf("\nOptions anywhere:\n");
    std::printf("  -h, --help                    Show this help message and exit\n");
    std::printf("  --version                     Show the version and exit\n");
    std::printf("\nOptions before the command:\n");
    std::printf("  --wait <seconds>              Wait at most this long for a lock (default 30)\n");
    std::printf("  --runtime-socket <path>       The container runtime's API socket, for container names\n");
    std::printf("                                (default: runtime_socket of %s)\n", kConverterConfigPath);
    std::printf("\nOptions for write command:\n");
    std::printf("  -p, --policy <spec>           Specify policy in format: id:global:exec:net:file\n");
    std::printf("                                Multiple policies separated by semicolon\n");
    std::printf("  -n, --no-xml                  Do not persist to XML (only write to sysfs)\n");
    std::printf("\nPolicy format examples:\n");
    std::printf("  Single: a1b2c3...:4:1:0:1\n");
    std::printf("  Multiple: id1:4:1:0:1;id2:0:0:0:0;id3:2:1:1:1\n");
    std::printf("  With the runtime answering, a container name or an id prefix of at least\n");
    std::printf("  12 hex digits in place of the id: web1:4:1:0:1\n");
    std::printf("\nSwitch values:\n");
    std::printf("  Global: 0=OFF, 2=ON, 4=SOFTMODE\n");
    std::printf("  Exec/Net/File: 0=DISABLED, 1=ENABLED; 2 and 3 are further statuses the\n");
    std::printf("                 framework's scene library may set (list and status show\n");
    std::printf("                 them as UNKNOWN(2) and UNKNOWN(3))\n");
    std::printf("\nwrite, read, clear, sync, remove and status must be run as root.\n");
}

int usage_error(const char *prog) {
    std::fprintf(stderr, "Try '%s --help' for more information.\n", vrex::sys::escaped(prog).c_str());
    return 1;
}

std::optional<int> answer_help_or_version(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // The value of an option is not an option of its own: "-p --help"
        // is a policy argument, refused by its parser.
        if (word == "-p" || word == "--policy" || word == "--wait" || word == "--runtime-socket") {
            // A valued option as the last word moves i past argc and ends the loop; the "--wait=5"
            // form is one word and needs no skip.
            ++i;
            continue;
        }
        if (word == "--help" || word == "-h") {
            print_usage(argv[0]);
            return 0;
        }
        if (word == "--version") {
            std::printf("container-policy-tool %s\n", VREX_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

int unknown_option(const char *prog) {
    std::fputs("Unknown option\n", stderr);
    return usage_error(prog);
}

std::optional<int> parse_write_options(int argc, char **argv, WriteArgs &args) {
    const char *prog = argv[0];
    static const option kLongOptions[] = {
        {"policy", required_argument, nullptr, 'p'},
        {"no-xml", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Options start after the command word: hand getopt the arguments from
    // "write" on, on a copy it may permute.
    std::vector<char *> words(argv + 1, argv + argc);
    words.push_back(nullptr);
    int count = argc - 1;
    optind = 0;  // full restart, so that run() can be called more than once
    opterr = 0;  // "Unknown option" is our own message
    int c;
    // "p:hn": only -p takes a value.
    while ((c = getopt_long(count, words.data(), "p:hn", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'p':
            // A second spec would silently replace the first.
            if (args.spec != nullptr) {
                std::fputs("option -p given more than once\n", stderr);
                return usage_error(prog);
            }
            args.spec = optarg;
            break;
        case 'n':
            args.persist = false;
            break;
        case 'h':
            print_usage(prog);
            return 0;
        // With opterr 0 and no leading ':' in the option string, an unknown option and a -p
        // without its value both come back as '?'.
        default:
            return unknown_option(prog);
        }
    }
    // A stray word (an unquoted ';' split by the shell, a second spec) is
    // refused rather than silently dropped.
    if (optind < count)
        return unknown_option(prog);
    if (args.spec == nullptr) {
        std::fputs("Error: -p, --policy option is required for write command\n", stderr);
        return usage_error(prog);
    }
    return std::nullopt;
}

std::optional<int> take_leading_options(int argc, char **argv, ToolPaths &paths, std::vector<char *> &rest) {
    // rest starts as the whole argv; option words are erased from index 1 on, so rest[0] stays the
    // program name.
    rest.assign(argv, argv + argc);
    bool waitSeen = false, socketSeen = false;
    while (rest.size() >= 2) {
        std::string_view word = rest[1];
        // substr on a shorter word returns the whole word, so "--w" matches neither test.
        const bool wait = word == "--wait" || word.substr(0, 7) == "--wait=";
        const bool socket = word == "--runtime-socket" || word.substr(0, 17) == "--runtime-socket=";
        if (!wait && !socket)
            return std::nullopt;
        const std::string_view name = wait ? "--wait" : "--runtime-socket";
        std::optional<std::string_view> value;
        size_t used = 1;
        // A word longer than the name is the "=value" form; skipping name.size() + 1 drops the
        // '=': "--wait=2.5" gives "2.5", and "--wait=" gives an empty value, which is refused
        // below.
        if (word.size() > name.size()) {
            value = word.substr(name.size() + 1);
        } else if (rest.size() >= 3) {
            value = rest[2];
            used = 2;
        }
        // exchange returns the flag's old value, so a second --wait is refused even when both
        // values are good.
        if (std::exchange(wait ? waitSeen : socketSeen, true)) {
            std::fprintf(stderr, "%s given more than once\n", std::string(name).c_str());
            return usage_error(argv[0]);
        }
        if (wait) {
            // A missing value and a bad one share one message.
            std::optional<std::chrono::milliseconds> parsed = value ? parse_wait(*value) : std::nullopt;
            if (!parsed) {
                std::fprintf(stderr, "Invalid --wait value: seconds from 0 to %.0f are accepted\n", kMaxWaitSeconds);
                return usage_error(argv[0]);
            }
            paths.wait = *parsed;
        } else {
            if (!value || value->empty()) {
                std::fputs("--runtime-socket needs the runtime's API socket\n", stderr);
                return usage_error(argv[0]);
            }
            // Points into argv, which outlives the run.
            paths.runtimeSocket = value->data();
        }
        // Drops one or two words; the loop then looks at the new rest[1], so both options may come
        // in either order, and it stops at the first other word, the command.
        rest.erase(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(used));
    }
    return std::nullopt;
}

}  // namespace policy_tool
