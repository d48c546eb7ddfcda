// vrex-log-converter: follows the audit log and writes container events to
// the container event log (daemon mode), or converts a whole audit log at once
// (--convert), checks the event log's seals and numbering (--verify), or checks
// the configuration without starting (--check-config).
#include "program/batch.h"
#include "program/config.h"
#include "program/config_check.h"
#include "program/daemon.h"
#include "program/report_run.h"
#include "report/readiness.h"
#include "base/event_text.h"
#include "base/logger.h"
#include "sysutil/io.h"
#include "verify/verify_files.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef VREX_VERSION
#define VREX_VERSION "unknown"
#endif

namespace {

constexpr const char *kUsage = "Usage: vrex-log-converter [--config PATH]\n"
                               "       vrex-log-converter --check-config [--config PATH]\n"
                               "       vrex-log-converter --convert INPUT [--output FILE] [--format line|json]\n"
                               "                          [--threads N] [--config PATH]\n"
                               "       vrex-log-converter --verify FILE... [--key KEYFILE | --keys DIR]\n"
                               "       vrex-log-converter --report [FILE...] [--since T] [--until T]\n"
                               "                          [--container ID]... [--host NAME]...\n"
                               "                          [--format text|json|html]\n"
                               "                          [--output FILE] [--max-keys N] [--threads N]\n"
                               "                          [--ready-after DURATION]\n"
                               "                          [--config PATH]\n"
                               "\n"
                               "Without --convert, follows the audit log named in the configuration and\n"
                               "appends one line per container denial or detection to the event log.\n"
                               "\n"
                               "  --convert INPUT  convert the whole audit log INPUT from its start, print a\n"
                               "                   summary on standard error and exit\n"
                               "  --output FILE    append the events to FILE instead of the configured\n"
                               "                   output_log (only with --convert; - is standard output);\n"
                               "                   an existing FILE must be root's regular file that group\n"
                               "                   and others cannot write, not a link\n"
                               "  --format FORMAT  write the events as \"line\" (compact lines) or \"json\" (one\n"
                               "                   JSON object per line) instead of the configured\n"
                               "                   output_format (only with --convert)\n"
                               "  --verify FILE... check the JSON event log in FILEs, given oldest first\n"
                               "                   (gzip-compressed ones too): every line a record, seq\n"
                               "                   without gap or repeat, one stream, every record sealed;\n"
                               "                   reports each problem as FILE:LINE: and a summary on\n"
                               "                   standard output. Exit 0 all checks out, 1 a problem\n"
                               "                   found, 2 cannot run or every file in the line format,\n"
                               "                   3 nothing wrong but part unsealed (the tail of a live\n"
                               "                   log) or unchecked. A record that arrived twice, byte for\n"
                               "                   byte, is counted once (among the last 4096 of its stream)\n"
                               "  --key KEYFILE    with --verify: check every seal's MAC with the\n"
                               "                   verification key in KEYFILE\n"
                               "  --keys DIR       with --verify: the files of many hosts, in any order, each\n"
                               "                   checked with the key of its stream among the files in DIR;\n"
                               "                   a summary line per host and stream first\n"
                               "  --check-config   read the configuration as the start does and look at the\n"
                               "                   paths it names, changing nothing; every problem on\n"
                               "                   standard error. Exit 0 usable (warnings allowed), 1 not\n"
                               "  --report [FILE...] summarise the event log in FILEs, given oldest first\n"
                               "                   (default: output_log and its rotated copies) per\n"
                               "                   container: counts by control and status, top paths,\n"
                               "                   events per hour, what enforcing would deny\n"
                               "  --since T, --until T  with --report: only events from/until T\n"
                               "                   (YYYY-MM-DD[THH:MM:SS][Z], local time without Z; @SECONDS)\n"
                               "  --container ID   with --report: only this container (id, id prefix or\n"
                               "                   name); may be given more than once; exit 1 when none\n"
                               "                   names a container\n"
                               "  --host NAME      with --report: only the records of this host (its name\n"
                               "                   as the records give it); may be given more than once;\n"
                               "                   exit 1 when none names a host\n"
                               "  --max-keys N     with --report: distinct keys held (default 100000)\n"
                               "  --ready-after DURATION  with --report: a container seen in soft mode is\n"
                               "                   ready to enforce once watched that long with no new\n"
                               "                   would-deny item (7d, 12h, 30m or seconds; default 7d)\n"
                               "  --threads N      with --report: threads reading the log, 1 or 2 (default 2\n"
                               "                   for inputs of 64 MiB and more when the load average leaves\n"
                               "                   a processor idle); with --convert: threads converting,\n"
                               "                   1 or 2 (default 1: two do more work in all),\n"
                               "                   the output the same either way\n"
                               "  --config PATH    configuration file (default /etc/vrex/vrex-log-converter.conf)\n"
                               "  -h, --help       show this help and exit\n"
                               "  --version        show the version and exit\n";

struct Options {
    std::string configPath = vrex::kDefaultConfigPath;
    bool explicitConfig = false;
    std::string input;
    std::string output;
    bool convert = false;
    bool haveOutput = false;
    bool haveFormat = false;
    vrex::OutputFormat format = vrex::OutputFormat::Line;
    bool verify = false;
    std::vector<std::string> verifyFiles;
    std::string keyPath;
    bool haveKey = false;
    std::string keysDir;  // --keys: a directory of keys, one per stream
    bool checkConfig = false;
    bool report = false;
    std::string formatText;
    vrex::ReportRequest request;
    bool haveReportOption = false;
    bool haveThreads = false;
};

// A usage error: the problem on one line (what came from the command line
// escaped as the logs escape it) and where the help is.
int usageError(const std::string &problem) {
    std::string text = "vrex-log-converter: ";
    vrex::appendReadable(&text, problem);
    text += "\nTry 'vrex-log-converter --help' for more information.\n";
    vrex::sys::writeAll(STDERR_FILENO, text);
    return 2;
}

// The codes getopt_long returns: -h is the one short option; the others
// take codes past any character.
enum OptionId : int {
    kFileArgument = 1,  // a word that is no option, in its place on the line
    kHelp = 'h',
    kConvert = 256,
    kOutput,
    kFormat,
    kVerify,
    kKey,
    kKeys,
    kCheckConfig,
    kReport,
    kSince,
    kUntil,
    kContainer,
    kHost,
    kMaxKeys,
    kThreads,
    kReadyAfter,
    kConfig,
    kVersion,
};

// clang-format off
const option kLongOptions[] = {
    {"convert",      required_argument, nullptr, kConvert},
    {"output",       required_argument, nullptr, kOutput},
    {"format",       required_argument, nullptr, kFormat},
    {"verify",       no_argument,       nullptr, kVerify},
    {"key",          required_argument, nullptr, kKey},
    {"keys",         required_argument, nullptr, kKeys},
    {"check-config", no_argument,       nullptr, kCheckConfig},
    {"report",       no_argument,       nullptr, kReport},
    {"since",        required_argument, nullptr, kSince},
    {"until",        required_argument, nullptr, kUntil},
    {"container",    required_argument, nullptr, kContainer},
    {"host",         required_argument, nullptr, kHost},
    {"max-keys",     required_argument, nullptr, kMaxKeys},
    {"threads",      required_argument, nullptr, kThreads},
    {"ready-after",  required_argument, nullptr, kReadyAfter},
    {"config",       required_argument, nullptr, kConfig},
    {"help",         no_argument,       nullptr, kHelp},
    {"version",      no_argument,       nullptr, kVersion},
    {nullptr,        0,                 nullptr, 0},
};
// clang-format on

// The table's entry for a code; nullptr for a code not in it.
const option *optionOf(int id) {
    for (const option *o = kLongOptions; o->name; ++o)
        if (o->val == id)
            return o;
    return nullptr;
}

// "--convert" for kConvert.
std::string nameOf(int id) { return std::string("--") + optionOf(id)->name; }

// The problem with what getopt_long refused (returned as '?'): an unknown
// or ambiguous long option, a value given to an option that takes none, an
// unknown short option. next is the index past the refused word.
std::string refusedOption(char **argv, int next) {
    if (optopt != 0) {
        if (optionOf(optopt))
            return nameOf(optopt) + " takes no value";
        return std::string("unknown argument: -") + static_cast<char>(optopt);
    }
    const std::string_view word = argv[next - 1];
    const std::string_view name = word.substr(2, word.find('=') - 2);
    std::string candidates;
    int count = 0;
    for (const option *o = kLongOptions; o->name; ++o) {
        if (!name.empty() && std::string_view(o->name).starts_with(name))
            candidates += (count++ ? ", --" : "--") + std::string(o->name);
    }
    if (count > 1)
        return "ambiguous option: " + std::string(word) + " (" + candidates + ")";
    return "unknown argument: " + std::string(word);
}

// Takes one of the options that only go with --report into *request.
std::optional<std::string> takeReportOption(int id, const char *value, vrex::ReportRequest *request) {
    const std::string text = value ? value : "";
    switch (id) {
    case kSince:
    case kUntil: {
        std::int64_t &bound = id == kSince ? request->options.since : request->options.until;
        if (!value || !vrex::parseReportTime(text, &bound))
            return nameOf(id) + " needs a time: YYYY-MM-DD[THH:MM:SS][Z] or @SECONDS";
        return std::nullopt;
    }
    case kContainer:
        if (text.empty())
            return "--container needs a container id or name";
        request->options.containers.push_back(text);
        return std::nullopt;
    case kHost:
        if (text.empty())
            return "--host needs a host name";
        request->options.hosts.push_back(text);
        return std::nullopt;
    case kMaxKeys: {
        char *end = nullptr;
        errno = 0;
        const unsigned long long n = !text.empty() && text[0] != '-' ? std::strtoull(text.c_str(), &end, 10) : 0;
        if (n == 0 || errno != 0 || !end || *end != '\0')
            return "--max-keys needs a positive count";
        request->options.maxKeys = static_cast<std::size_t>(n);
        return std::nullopt;
    }
    case kReadyAfter:
        if (!vrex::parseDuration(text, &request->options.readyAfter))
            return "--ready-after needs a duration: 7d, 12h, 30m or seconds";
        return std::nullopt;
    case kThreads:
        if (text != "1" && text != "2")
            return "--threads takes 1 or 2";
        request->threads = static_cast<unsigned>(text[0] - '0');
        return std::nullopt;
    default:
        return "unknown argument code " + std::to_string(id);
    }
}

// Takes one option (or file argument) and its value into *opt; value is
// nullptr when the line ends where the value should be. The problem, if any.
std::optional<std::string> takeOption(int id, const char *value, Options *opt) {
    const std::string text = value ? value : "";
    switch (id) {
    case kFileArgument:
        // A file to verify or report on, anywhere on the line; "-" and "" are
        // no files.
        if (text.empty() || text[0] == '-')
            return "unknown argument: " + text;
        opt->verifyFiles.push_back(text);
        return std::nullopt;
    case kConvert:
        if (!value)
            return "--convert needs an input file";
        opt->input = text;
        opt->convert = true;
        return std::nullopt;
    case kOutput:
        if (!value)
            return "--output needs a file";
        opt->output = text;
        opt->haveOutput = true;
        return std::nullopt;
    case kFormat:
        // Read once the mode is known: --report has formats of its own.
        if (!value)
            return "--format needs a format";
        opt->formatText = text;
        opt->haveFormat = true;
        return std::nullopt;
    case kKey:
        if (text.empty())
            return "--key needs the verification key's file";
        opt->keyPath = text;
        opt->haveKey = true;
        return std::nullopt;
    case kKeys:
        if (text.empty())
            return "--keys needs the directory of verification keys";
        opt->keysDir = text;
        return std::nullopt;
    case kConfig:
        if (!value)
            return "--config needs a path";
        opt->configPath = text;
        opt->explicitConfig = true;
        return std::nullopt;
    case kVerify:
        opt->verify = true;
        return std::nullopt;
    case kCheckConfig:
        opt->checkConfig = true;
        return std::nullopt;
    case kReport:
        opt->report = true;
        return std::nullopt;
    case kThreads:
        opt->haveThreads = true;
        return takeReportOption(id, value, &opt->request);
    default:
        opt->haveReportOption = true;
        return takeReportOption(id, value, &opt->request);
    }
}

// Which options go together, once the whole line is read; the mode decides
// what --format takes.
std::optional<std::string> checkCombinations(Options *opt) {
    if (!opt->keysDir.empty() && (opt->haveKey || !opt->verify))
        return opt->haveKey ? "--keys and --key do not go together: one names a directory of keys, the other one key"
                            : "--keys only goes with --verify";
    if (opt->report) {
        if (opt->verify || opt->convert || opt->haveKey || opt->checkConfig)
            return "--report goes with none of --convert, --verify and --check-config";
        if (opt->haveFormat && !vrex::parseReportFormat(opt->formatText, &opt->request.format))
            return "--format takes \"text\", \"json\" or \"html\" with --report, not \"" + opt->formatText + "\"";
        if (opt->haveOutput && opt->output.empty())
            return "--output needs a file";
        // Readiness is judged at the end of the period reported on.
        opt->request.options.asOf = opt->request.options.until != std::numeric_limits<std::int64_t>::max()
                                        ? opt->request.options.until
                                        : static_cast<std::int64_t>(std::time(nullptr));
        opt->request.files = std::move(opt->verifyFiles);
        opt->request.output = opt->output;
        return std::nullopt;
    }
    if (opt->haveReportOption)
        return "--since, --until, --container, --host, --max-keys and --ready-after only go with --report";
    if (opt->haveThreads && !opt->convert)
        return "--threads only goes with --report and --convert";
    if (opt->haveFormat && !vrex::parseOutputFormat(opt->formatText, &opt->format))
        return "--format takes \"line\" or \"json\", not \"" + opt->formatText + "\"";
    if (!opt->verify && !opt->verifyFiles.empty())
        return "unknown argument: " + opt->verifyFiles.front();
    if (opt->verify && opt->verifyFiles.empty())
        return "--verify needs the event log's files";
    if (opt->haveKey && !opt->verify)
        return "--key only goes with --verify";
    if (opt->verify && (opt->convert || opt->haveOutput || opt->haveFormat || opt->explicitConfig))
        return "--verify goes with no option but --key or --keys";
    if (opt->checkConfig && (opt->convert || opt->verify || opt->haveOutput || opt->haveFormat || opt->haveKey))
        return "--check-config goes with no option but --config";
    if (opt->haveOutput && !opt->convert)
        return "--output only goes with --convert";
    if (opt->haveFormat && !opt->convert)
        return "--format only goes with --convert";
    if (opt->convert && opt->input.empty())
        return "--convert needs an input file";
    if (opt->haveOutput && opt->output.empty())
        return "--output needs a file";
    return std::nullopt;
}

// Reads the command line into *opt, in its order: a file argument keeps
// its place among the options. Returns the exit status when the program is
// done already (help, version, a usage error), -1 otherwise.
int parseArguments(int argc, char **argv, Options *opt) {
    optind = 0;  // a fresh scan
    opterr = 0;  // the messages are our own
    std::set<int> seen;
    int next = 1;  // the index past the last word read
    int c;
    // "-": words that are no options come back in place (code 1), never
    // moved behind the options; ":": a missing value comes back as ':'.
    while ((c = getopt_long(argc, argv, "-:h", kLongOptions, nullptr)) != -1) {
        next = optind;
        if (c == kHelp) {
            vrex::sys::writeAll(STDOUT_FILENO, kUsage);
            return 0;
        }
        if (c == kVersion) {
            vrex::sys::writeAll(STDOUT_FILENO, "vrex-log-converter " VREX_VERSION "\n");
            return 0;
        }
        if (c == '?')
            return usageError(refusedOption(argv, next));
        const int id = c == ':' ? optopt : c;
        // Given twice, one of the two would be silently ignored.
        if (id != kFileArgument && id != kContainer && id != kHost && !seen.insert(id).second)
            return usageError(nameOf(id) + " given more than once");
        if (std::optional<std::string> problem = takeOption(id, c == ':' ? nullptr : optarg, opt))
            return usageError(*problem);
    }
    // getopt_long stops at "--" (and skips it): nothing of ours takes it.
    if (optind != next)
        return usageError("unknown argument: --");
    if (std::optional<std::string> problem = checkCombinations(opt))
        return usageError(*problem);
    return -1;
}

// Reads the configuration, starts the diagnostic log and records in it what
// was wrong with the configuration; sets the logger's debug mode.
vrex::Config setUp(const Options &opt, vrex::Logger &logger) {
    std::vector<std::string> warnings;
    vrex::Config config = vrex::loadConfig(opt.configPath, &warnings);
    struct stat st;
    if (opt.explicitConfig && ::stat(opt.configPath.c_str(), &st) != 0 && errno == ENOENT)
        warnings.push_back("configuration " + opt.configPath + " not found; using the defaults");

    // In batch mode standard output may carry the events (--output
    // /dev/stdout): the logger's own lines go to standard error.
    if (opt.convert)
        logger.setConsole(STDERR_FILENO);
    // Standard error too, where the service manager's journal keeps them.
    std::string lines;
    for (const std::string &w : warnings)
        lines += vrex::findingLine(vrex::ConfigFinding::Warning, w);
    vrex::sys::writeAll(STDERR_FILENO, lines);
    logger.init(vrex::kDiagnosticLogPath, config.debug);
    for (const std::string &w : warnings)
        logger.log(vrex::Logger::WARN, w);
    // The configured debug mode, set (and recorded in the log); each mode
    // gives its converter the same.
    logger.setDebugMode(config.debug);
    return config;
}

}  // namespace

int main(int argc, char **argv) {
    // Standard output and error may be pipes whose reader is gone; a write
    // there then fails (and is dropped) instead of killing the program.
    signal(SIGPIPE, SIG_IGN);
    Options opt;
    if (int status = parseArguments(argc, argv, &opt); status >= 0)
        return status;
    // Reads the files named and nothing else: no configuration, no
    // diagnostic log.
    if (opt.verify && !opt.keysDir.empty())
        return vrex::verifyLogFilesWithKeys(opt.verifyFiles, opt.keysDir, STDOUT_FILENO, STDERR_FILENO);
    if (opt.verify)
        return vrex::verifyLogFiles(opt.verifyFiles, opt.keyPath, STDOUT_FILENO, STDERR_FILENO);
    // Reads the configuration and looks at what it names; writes nothing,
    // not even the diagnostic log.
    if (opt.checkConfig)
        return vrex::runConfigCheck(opt.configPath, opt.explicitConfig, STDOUT_FILENO, STDERR_FILENO);
    // Reads the event log and writes the report: the configuration only
    // for output_log, no diagnostic log.
    if (opt.report) {
        std::vector<std::string> warnings;
        const vrex::Config config = vrex::loadConfig(opt.configPath, &warnings);
        for (const std::string &w : warnings)
            vrex::sys::writeAll(STDERR_FILENO, "vrex-log-converter: " + w + "\n");
        return vrex::runReport(config, opt.request, STDERR_FILENO);
    }
    // The one diagnostic log of the process: what follows logs to it.
    vrex::Logger logger;
    vrex::Config config = setUp(opt, logger);
    if (opt.haveFormat)
        config.outputFormat = opt.format;
    if (opt.convert)
        return vrex::runBatch(logger, config, opt.input, opt.haveOutput ? opt.output : config.outputLog,
                              opt.request.threads);
    return vrex::runDaemon(config, logger);
}
