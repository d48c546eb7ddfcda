// vrex-log-converter: follows the audit log and writes container events to
// the container event log (daemon mode), or converts a whole audit log at once
// (--convert), checks the event log's seals and numbering (--verify), or checks
// the configuration without starting (--check-config).
#include "program/batch.h"
#include "program/config.h"
#include "program/config_check.h"
#include "program/daemon.h"
#include "program/report_run.h"
#include "base/logger.h"
#include "base/sys_util.h"
#include "verify/verify_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
                               "                          [--config PATH]\n"
                               "       vrex-log-converter --verify FILE... [--key KEYFILE]\n"
                               "       vrex-log-converter --report [FILE...] [--since T] [--until T]\n"
                               "                          [--container ID]... [--format text|json|html]\n"
                               "                          [--output FILE] [--max-keys N] [--threads N]\n"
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
                               "                   log) or unchecked\n"
                               "  --key KEYFILE    with --verify: check every seal's MAC with the\n"
                               "                   verification key in KEYFILE\n"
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
                               "  --max-keys N     with --report: distinct keys held (default 100000)\n"
                               "  --threads N      with --report: threads reading the log, 1 or 2 (default 2\n"
                               "                   for inputs of 64 MiB and more when the load average leaves\n"
                               "                   a processor idle)\n"
                               "  --config PATH    configuration file (default /etc/vrex/vrex-log-converter.conf)\n"
                               "  --help           show this help and exit\n"
                               "  --version        show the version and exit\n";

int usageError(const std::string &problem) {
    vrex::writeAll(STDERR_FILENO, "vrex-log-converter: " + problem + "\n" + kUsage);
    return 2;
}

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
    bool checkConfig = false;
    bool report = false;
    std::string formatText;
    vrex::ReportRequest request;
    bool haveReportOption = false;
};

// Reads the command line into *opt. Returns the exit status when the
// program is done already (help, version, a usage error), -1 otherwise.
int parseArguments(int argc, char **argv, Options *opt) {
    bool seenConvert = false, seenOutput = false, seenConfig = false, seenFormat = false, seenVerify = false,
         seenKey = false, seenCheck = false, seenReport = false, seenSince = false, seenUntil = false,
         seenMaxKeys = false, seenThreads = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string &target) -> bool {
            if (i + 1 >= argc)
                return false;
            target = argv[++i];
            return true;
        };
        // Given twice, one of the two would be silently ignored.
        bool *seen = arg == "--convert"  ? &seenConvert
                     : arg == "--output" ? &seenOutput
                     : arg == "--config" ? &seenConfig
                     : arg == "--format" ? &seenFormat
                     : arg == "--verify" ? &seenVerify
                     : arg == "--key"    ? &seenKey
                     : arg == "--check-config" ? &seenCheck
                     : arg == "--report" ? &seenReport
                     : arg == "--since"  ? &seenSince
                     : arg == "--until"  ? &seenUntil
                     : arg == "--max-keys" ? &seenMaxKeys
                     : arg == "--threads" ? &seenThreads
                                         : nullptr;
        if (seen && std::exchange(*seen, true))
            return usageError(std::string(arg) + " given more than once");
        if (arg == "--help" || arg == "-h") {
            vrex::writeAll(STDOUT_FILENO, kUsage);
            return 0;
        }
        if (arg == "--version") {
            vrex::writeAll(STDOUT_FILENO, "vrex-log-converter " VREX_VERSION "\n");
            return 0;
        }
        if (arg == "--convert") {
            if (!value(opt->input))
                return usageError("--convert needs an input file");
            opt->convert = true;
        } else if (arg == "--output") {
            if (!value(opt->output))
                return usageError("--output needs a file");
            opt->haveOutput = true;
        } else if (arg == "--format") {
            // Read once the mode is known: --report has formats of its own.
            if (!value(opt->formatText))
                return usageError("--format needs a format");
            opt->haveFormat = true;
        } else if (arg == "--report") {
            opt->report = true;
        } else if (arg == "--since" || arg == "--until") {
            std::string text;
            std::int64_t &bound = arg == "--since" ? opt->request.options.since : opt->request.options.until;
            if (!value(text) || !vrex::parseReportTime(text, &bound))
                return usageError(std::string(arg) + " needs a time: YYYY-MM-DD[THH:MM:SS][Z] or @SECONDS");
            opt->haveReportOption = true;
        } else if (arg == "--container") {
            std::string id;
            if (!value(id) || id.empty())
                return usageError("--container needs a container id or name");
            opt->request.options.containers.push_back(id);
            opt->haveReportOption = true;
        } else if (arg == "--max-keys") {
            std::string text;
            char *end = nullptr;
            errno = 0;
            const unsigned long long n = value(text) && !text.empty() && text[0] != '-'
                                             ? std::strtoull(text.c_str(), &end, 10)
                                             : 0;
            if (n == 0 || errno != 0 || !end || *end != '\0')
                return usageError("--max-keys needs a positive count");
            opt->request.options.maxKeys = static_cast<std::size_t>(n);
            opt->haveReportOption = true;
        } else if (arg == "--threads") {
            std::string text;
            if (!value(text) || (text != "1" && text != "2"))
                return usageError("--threads takes 1 or 2");
            opt->request.threads = static_cast<unsigned>(text[0] - '0');
            opt->haveReportOption = true;
        } else if (arg == "--verify") {
            opt->verify = true;
        } else if (arg == "--check-config") {
            opt->checkConfig = true;
        } else if (!arg.empty() && arg[0] != '-') {
            // A file to verify (anywhere on the line, with --verify).
            opt->verifyFiles.emplace_back(arg);
        } else if (arg == "--key") {
            if (!value(opt->keyPath) || opt->keyPath.empty())
                return usageError("--key needs the verification key's file");
            opt->haveKey = true;
        } else if (arg == "--config") {
            if (!value(opt->configPath))
                return usageError("--config needs a path");
            opt->explicitConfig = true;
        } else {
            return usageError("unknown argument: " + std::string(arg));
        }
    }
    if (opt->report) {
        if (opt->verify || opt->convert || opt->haveKey || opt->checkConfig)
            return usageError("--report goes with none of --convert, --verify and --check-config");
        if (opt->haveFormat && !vrex::parseReportFormat(opt->formatText, &opt->request.format))
            return usageError("--format takes \"text\", \"json\" or \"html\" with --report, not \"" +
                              opt->formatText + "\"");
        if (opt->haveOutput && opt->output.empty())
            return usageError("--output needs a file");
        opt->request.files = std::move(opt->verifyFiles);
        opt->request.output = opt->output;
        return -1;
    }
    if (opt->haveReportOption)
        return usageError("--since, --until, --container, --max-keys and --threads only go with --report");
    if (opt->haveFormat && !vrex::parseOutputFormat(opt->formatText, &opt->format))
        return usageError("--format takes \"line\" or \"json\", not \"" + opt->formatText + "\"");
    if (!opt->verify && !opt->verifyFiles.empty())
        return usageError("unknown argument: " + opt->verifyFiles.front());
    if (opt->verify && opt->verifyFiles.empty())
        return usageError("--verify needs the event log's files");
    if (opt->haveKey && !opt->verify)
        return usageError("--key only goes with --verify");
    if (opt->verify && (opt->convert || opt->haveOutput || opt->haveFormat || opt->explicitConfig))
        return usageError("--verify goes with no option but --key");
    if (opt->checkConfig && (opt->convert || opt->verify || opt->haveOutput || opt->haveFormat || opt->haveKey))
        return usageError("--check-config goes with no option but --config");
    if (opt->haveOutput && !opt->convert)
        return usageError("--output only goes with --convert");
    if (opt->haveFormat && !opt->convert)
        return usageError("--format only goes with --convert");
    if (opt->convert && opt->input.empty())
        return usageError("--convert needs an input file");
    if (opt->haveOutput && opt->output.empty())
        return usageError("--output needs a file");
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
    vrex::writeAll(STDERR_FILENO, lines);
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
            vrex::writeAll(STDERR_FILENO, "vrex-log-converter: " + w + "\n");
        return vrex::runReport(config, opt.request, STDERR_FILENO);
    }
    // The one diagnostic log of the process: what follows logs to it.
    vrex::Logger logger;
    vrex::Config config = setUp(opt, logger);
    if (opt.haveFormat)
        config.outputFormat = opt.format;
    if (opt.convert)
        return vrex::runBatch(logger, config, opt.input, opt.haveOutput ? opt.output : config.outputLog);
    return vrex::runDaemon(config, logger);
}
