// The daemon's configuration: "key = value" lines, "#" comments.
#pragma once

#include "convert/log_converter.h"

#include "runtime_client/client.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {

inline constexpr const char *kDefaultConfigPath = "/etc/vrex/vrex-log-converter.conf";
inline constexpr const char *kDiagnosticLogPath = "/var/log/vrex-log-converter.log";
// Well below the 90 seconds a service manager waits before it kills.
inline constexpr std::chrono::seconds kDefaultStopTimeout{10};
inline constexpr std::chrono::seconds kLongestStopTimeout{60};

// The default and the longest seal_interval.
inline constexpr std::chrono::seconds kDefaultSealInterval{60};
inline constexpr std::chrono::seconds kLongestSealInterval{3600};

// The default and the longest wait for the container runtime's answer: the
// client's limits for a daemon and for a person waiting.
inline constexpr std::chrono::milliseconds kDefaultRuntimeTimeout = runtime::kDaemonTimeout;
inline constexpr std::chrono::milliseconds kLongestRuntimeTimeout = runtime::kToolTimeout;

struct Config {
    std::string inputLog = "/var/log/vrex_audit.log";
    std::string outputLog = "/var/log/zorva_container.log";
    bool debug = false;
    // Where the follower saves its position; empty: no saved position.
    std::string positionFile;
    // How long a stop may take (it waits for the last writes and syncs of
    // the event log) before the process ends without them.
    std::chrono::seconds stopTimeout{kDefaultStopTimeout};
    OutputFormat outputFormat = OutputFormat::Line;
    // Where the metrics are written for a metrics collector; empty: none.
    std::string metricsFile;
    // Seals the JSON event log epoch by epoch; its keys are kept beside the
    // position file. A value other than "true" or "false" sets sealInvalid,
    // and the daemon does not start: a mistyped "seal" must not leave the
    // log unsealed unnoticed.
    bool seal = false;
    bool sealInvalid = false;
    // An epoch is sealed at most this long after its first line.
    std::chrono::seconds sealInterval{kDefaultSealInterval};
    // The container runtime's API socket, asked for the names of the
    // containers the JSON events name; empty ("none"): nothing is asked.
    std::string runtimeSocket;
    // How long an event may wait for the runtime's answer.
    std::chrono::milliseconds runtimeTimeout{kDefaultRuntimeTimeout};
    // Keys set more than once with different values (the last one applies):
    // a file that says two things is not checked as usable.
    std::vector<std::string> conflictingKeys;
};

// "line" or "json"; false for anything else.
bool parseOutputFormat(std::string_view text, OutputFormat *format);

// Parses configuration text. Unknown keys and malformed lines are skipped;
// each adds a message naming the line to *warnings (when given), and so
// does a key set again, naming the line it was set on before.
Config parseConfig(std::string_view text, std::vector<std::string> *warnings);

// What loadConfig found at the path.
enum class ConfigSource { Read, Missing, Unreadable };

// Reads and parses the file; a missing file gives the defaults. A file that
// exists but cannot be read adds a warning and gives the defaults. *source
// (when given) says which.
Config loadConfig(const std::string &path, std::vector<std::string> *warnings, ConfigSource *source = nullptr);

// Sets what the configuration says of the converter: its debug mode, and the
// output format with this host's name.
void configureConverter(LogConverter &converter, const Config &config);

}  // namespace vrex
