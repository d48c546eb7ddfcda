/*
 * Turns the daemon's configuration text into a Config. loadConfig reads the file through
 * readConfigText, which is capped at kMaxConfigSize, then hands the text to parseConfig.
 * parseConfig cuts the text into lines, trims each one and drops blanks and "#" comments. It
 * splits each remaining line at its first "=" and passes the key and value to applySetting, which
 * either stores the value or returns the reason it was ignored. parseConfig also keeps each known
 * key's last line and value, so a key set again produces a warning and, if the values differ, an
 * entry in conflictingKeys. configureConverter then passes the debug flag and the output format to
 * a LogConverter.
 */
#include "program/config.h"

#include "sysutil/io.h"
#include "sysutil/process.h"
#include "sysutil/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

namespace vrex {

namespace {

// A file whose text comes back longer than this is refused as "larger than 1 MiB".
constexpr size_t kMaxConfigSize = 1 << 20;

// Returns the view between the first and last non-blank character, or an empty view if every
// character is blank. For example, "  key = v \r" gives "key = v", so files with CRLF line endings
// parse the same as LF files.
std::string_view trim(std::string_view text) {
    const char *blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void warn(std::vector<std::string> *warnings, size_t number, std::string_view line, std::string_view why) {
    if (!warnings)
        return;
    std::string text = "line " + std::to_string(number) + ": " + std::string(why) + ": \"";
    text.append(line).append("\"");
    warnings->push_back(std::move(text));
}

}  // namespace

bool parseOutputFormat(std::string_view text, OutputFormat *format) {
    if (text == "line")
        *format = OutputFormat::Line;
    else if (text == "json")
        *format = OutputFormat::Json;
    else
        return false;
    return true;
}

namespace {

constexpr const char *kUnknownKey = "ignored, unknown key";

// Applies one "key = value" setting to config; the reason it was ignored
// otherwise (nullptr when it was applied).
const char *applySetting(Config &config, std::string_view key, std::string_view value) {
    if (key == "debug") {
        if (value == "true")
            config.debug = true;
        else if (value == "false")
            config.debug = false;
        else
            return "ignored, debug takes \"true\" or \"false\"";
        return nullptr;
    }
    if (key == "stop_timeout") {
        unsigned seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // The whole value must be consumed, so "30s" or "+5" fails. It must not be empty, and it
        // must not start with '0', which refuses both "0" and "05". Overflow shows up as an error
        // in ec. value.empty() is tested before value[0], so an empty value is never indexed. On
        // failure the previous stopTimeout is kept.
        if (ec != std::errc() || end != value.data() + value.size() || value.empty() || value[0] == '0' ||
            seconds > kLongestStopTimeout.count())
            return "ignored, stop_timeout takes a whole number of seconds from 1 to 60";
        config.stopTimeout = std::chrono::seconds(seconds);
        return nullptr;
    }
    if (key == "seal") {
        // Both flags are set on every seal line, so a later valid line clears an earlier invalid
        // one. An invalid value leaves seal false.
        config.sealInvalid = value != "true" && value != "false";
        config.seal = value == "true";
        if (config.sealInvalid)
            return "not understood: seal takes \"true\" or \"false\"";
        return nullptr;
    }
    if (key == "seal_interval") {
        unsigned seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty() || value[0] == '0' ||
            seconds > kLongestSealInterval.count())
            return "ignored, seal_interval takes a whole number of seconds from 1 to 3600; using 60";
        config.sealInterval = std::chrono::seconds(seconds);
        return nullptr;
    }
    if (key == "runtime_socket") {
        if (value.empty())
            return "ignored, runtime_socket takes a socket's path or \"none\"";
        if (value.find('\0') != std::string_view::npos)
            return "ignored, NUL byte in the value";
        // "none" is stored as the empty string, which Config reads as "ask no runtime". A literal
        // empty value is refused so the two cases stay apart.
        config.runtimeSocket = value == "none" ? std::string() : std::string(value);
        return nullptr;
    }
    if (key == "runtime_timeout_ms") {
        unsigned ms = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty() || value[0] == '0' ||
            ms > kLongestRuntimeTimeout.count())
            return "ignored, runtime_timeout_ms takes a whole number of milliseconds from 1 to 1000; using 50";
        config.runtimeTimeout = std::chrono::milliseconds(ms);
        return nullptr;
    }
    if (key == "output_format") {
        if (!parseOutputFormat(value, &config.outputFormat)) {
            // Unlike the numeric keys, a bad value here resets the format to Line, even if an
            // earlier line had set json.
            config.outputFormat = OutputFormat::Line;
            return "ignored, output_format takes \"line\" or \"json\"; using \"line\"";
        }
        return nullptr;
    }
    std::string *target = nullptr;
    if (key == "input_log")
        target = &config.inputLog;
    else if (key == "output_log")
        target = &config.outputLog;
    else if (key == "position_file")
        target = &config.positionFile;
    else if (key == "metrics_file")
        target = &config.metricsFile;
    if (!target)
        return kUnknownKey;
    // position_file and metrics_file may be emptied, because an empty value is how Config says
    // "none".
    if (value.empty() && key != "position_file" && key != "metrics_file")
        return "ignored, empty path";
    // The value is later used as a C string path, so an embedded NUL would silently cut it short.
    if (value.find('\0') != std::string_view::npos)
        return "ignored, NUL byte in the value";
    target->assign(value);
    return nullptr;
}

// Reads the whole file into *text; the problem when it cannot ("" when the
// file is absent, which *missing then says).
std::string readConfigText(const std::string &path, std::string *text, bool *missing) {
    *missing = false;
    // Not blocking in open: a FIFO nobody writes to must not hold the start
    // up. Reads block again, so a pipe with a writer is read to its end.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        *missing = errno == ENOENT;
        return *missing ? std::string() : sys::errorText(errno);
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return sys::errorText(errno);
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    if (!sys::readUpTo(fd.get(), kMaxConfigSize, text))
        return sys::errorText(errno);
    if (text->size() > kMaxConfigSize)
        return "larger than 1 MiB";
    return {};
}

}  // namespace

Config parseConfig(std::string_view text, std::vector<std::string> *warnings) {
    Config config;
    // Each known key's last setting: its line and value.
    struct Setting {
        size_t line;
        std::string value;
    };
    // Only known keys reach this map; unknown ones leave earlier at the kUnknownKey check. Keys
    // whose value was rejected are still recorded, so a repeat is noticed even when one of its
    // values was invalid.
    std::map<std::string, Setting, std::less<>> settings;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // A last line without a newline is still parsed. A final "\n" ends the loop without an
        // extra empty line. number counts every line, including blanks and comments, so warnings
        // give the file's real line numbers.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;

        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        // The split is at the first "=", so "a = b=c" gives key "a" and value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            warn(warnings, number, line, "ignored, not a \"key = value\" line");
            continue;
        }
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) {
            warn(warnings, number, line, "ignored, no key before \"=\"");
            continue;
        }
        const std::string_view value = trim(line.substr(eq + 1));
        const char *why = applySetting(config, key, value);
        if (why)
            warn(warnings, number, line, why);
        // This compares pointers, which works because applySetting returns the kUnknownKey
        // constant itself.
        if (why == kUnknownKey)
            continue;
        auto [it, first] = settings.try_emplace(std::string(key), Setting{number, std::string(value)});
        if (first)
            continue;
        // Silently taking the last of two settings hides which one the
        // administrator meant.
        const bool differs = it->second.value != value;
        warn(warnings, number, line,
             std::string(key) + " is set again, after line " + std::to_string(it->second.line) + " (" +
                 (differs ? "to another value" : "to the same value") + "); the setting on line " +
                 std::to_string(number) + " applies");
        if (differs && std::find(config.conflictingKeys.begin(), config.conflictingKeys.end(), key) ==
                           config.conflictingKeys.end())
            config.conflictingKeys.emplace_back(key);
        // Updating the entry makes a third setting name this line rather than the first one.
        it->second = Setting{number, std::string(value)};
    }
    return config;
}

Config loadConfig(const std::string &path, std::vector<std::string> *warnings, ConfigSource *source) {
    std::string text;
    bool missing = false;
    std::string problem = readConfigText(path, &text, &missing);
    if (source)
        *source = missing ? ConfigSource::Missing : problem.empty() ? ConfigSource::Read : ConfigSource::Unreadable;
    if (missing)
        return Config{};
    if (!problem.empty()) {
        if (warnings)
            warnings->push_back("cannot read configuration " + path + ": " + problem + "; using the defaults");
        return Config{};
    }
    std::vector<std::string> local;
    // The warnings are collected locally so each one can be prefixed with the path. Passing null
    // when no warnings are wanted skips building them at all.
    Config config = parseConfig(text, warnings ? &local : nullptr);
    if (warnings)
        for (auto &w : local)
            warnings->push_back(path + ": " + w);
    return config;
}

void configureConverter(LogConverter &converter, const Config &config) {
    converter.setDebugMode(config.debug);
    // The host name is looked up here, once per call, and passed along with the format.
    converter.setOutputFormat(config.outputFormat, sys::hostName());
}

}  // namespace vrex
