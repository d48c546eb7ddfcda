/*
 * Finds, checks and loads the plugin manager library, then calls its merge function.
 * pluginManagerLibraryPath reads the product-info file: when it is present, lines with the key may
 * select a directory. That directory, every directory above it and the library in it must be owned
 * by root and not writable by group or others; without a selection the default directory is used
 * unchecked. mergeThroughPluginManager opens the chosen file through the loader's functions, looks
 * up the merge symbol and calls it through mergeWithTable. Every failure becomes a
 * PluginManagerFailed error, most carrying the bridge context.
 */
#include "bridges/pluginmgr_bridge.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "sysutil/text.h"
#include "sysutil/io.h"
#include "sysutil/path.h"
#include "zorva_scene_document/file_read.h"
#include "zorva_scene_document/fixed_paths.h"

#ifndef ZORVA_PLUGINMGR_DEFAULT_DIR
#error "ZORVA_PLUGINMGR_DEFAULT_DIR must name the installed library directory"
#endif

namespace zorva::scene {

namespace {

// Attached as context to most errors of this file, through bridgeError.
constexpr const char *kBridgeFailed = "dlopen_zorva2_scene_plugin_merge_policy failed";

Error bridgeError(const std::string &message) {
    return Error(ErrorKind::PluginManagerFailed, message).context(kBridgeFailed);
}

// Only spaces and tabs are trimmed; other whitespace stays part of the key or value.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The value of a selecting line, its quotes taken off.
Result<std::string> lineValue(std::string_view value) {
    // One matching pair of quotes is removed. A quoted /opt/x gives /opt/x; an unclosed quote, a
    // lone quote character, or a quote inside the pair, as in "a"b", is refused.
    value = trimBlanks(value);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        char quote = value.front();
        if (value.size() < 2 || value.back() != quote || value.substr(1, value.size() - 2).find(quote) != value.npos)
            return Error(ErrorKind::PluginManagerFailed, std::string(kProductInfoKey) + " has unbalanced quotes");
        value = value.substr(1, value.size() - 2);
    }
    // Checked after the quotes are removed, so an empty pair of quotes is refused too.
    if (value.empty())
        return Error(ErrorKind::PluginManagerFailed, std::string(kProductInfoKey) + " is empty");
    if (value.find('\0') != value.npos)
        return Error(ErrorKind::PluginManagerFailed, std::string(kProductInfoKey) + " holds a NUL byte");
    // Only an absolute path can be selected, and it is shown escaped in the message.
    if (value.front() != '/')
        return Error(ErrorKind::PluginManagerFailed,
                     "plugin manager directory \"" + vrex::sys::escaped(value) + "\" refused: not absolute");
    return std::string(value);
}

// Owned by root, and not writable by group or others (unless `stickyIsEnough`
// and the sticky bit keeps others from replacing what root put there).
std::optional<std::string> untrustedBecause(const struct stat &st, bool stickyIsEnough) {
    // Gives the reason for refusing, or nullopt when the owner and mode pass. With stickyIsEnough,
    // a root-owned 1777 directory such as /tmp passes.
    if (st.st_uid != 0)
        return "owned by uid " + std::to_string(st.st_uid) + ", not by root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(stickyIsEnough && (st.st_mode & S_ISVTX) != 0))
        return std::string("writable by group or others");
    return std::nullopt;
}

Error refusedDirectory(const std::string &dir, const std::string &why) {
    return Error(ErrorKind::PluginManagerFailed,
                 "plugin manager directory \"" + vrex::sys::escaped(dir) + "\" refused: " + why);
}

Result<std::string> resolved(const std::string &path) {
    // realpath resolves links, "." and ".." into one absolute path, so a PATH_MAX buffer is used.
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr)
        return Error(ErrorKind::PluginManagerFailed, vrex::sys::errorText(errno));
    return std::string(buf);
}

// The checks of a directory given without symbolic links.
Status checkResolvedDirectory(const std::string &shown, const std::string &dir) {
    // Every directory above it, from the root down, then itself.
    for (size_t slash = 0; slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        // slash starts at 0, giving "/", and then takes each later slash, so "/opt/zorva/lib"
        // checks "/", "/opt" and "/opt/zorva". The last component is checked after the loop with
        // stricter rules, because there the sticky bit is not enough.
        std::string step = slash == 0 ? std::string("/") : dir.substr(0, slash);
        struct stat st {};
        // lstat does not follow links; the path comes from realpath, so every step is a real
        // directory.
        if (::lstat(step.c_str(), &st) != 0)
            return refusedDirectory(shown, step + ": " + vrex::sys::errorText(errno));
        if (auto why = untrustedBecause(st, true))
            return refusedDirectory(shown, step + " is " + *why);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return refusedDirectory(shown, vrex::sys::errorText(errno));
    if (!S_ISDIR(st.st_mode))
        return refusedDirectory(shown, "not a directory");
    if (auto why = untrustedBecause(st, false))
        return refusedDirectory(shown, *why);
    return {};
}

}  // namespace

// Built once, with the real dl functions; dlerror is wrapped in a lambda to match the loader's
// function type.
const PluginManagerLoader &systemPluginManagerLoader() {
    static const PluginManagerLoader loader{kProductInfoPath, ZORVA_PLUGINMGR_DEFAULT_DIR,
                                            ::dlopen,         ::dlsym,
                                            ::dlclose,        []() -> const char * { return ::dlerror(); }};
    return loader;
}

// Lines are split on "\n", a trailing "\r" is dropped, and only lines whose trimmed name before
// the first "=" equals the key count. Repeats with the same value are allowed, so /a followed by a
// quoted /a gives /a, but /a followed by /b is refused. No matching line gives nullopt.
Result<std::optional<std::string>> selectedPluginManagerDirectory(std::string_view productInfo) {
    std::optional<std::string> selected;
    const std::string_view key = kProductInfoKey;
    while (!productInfo.empty()) {
        size_t nl = productInfo.find('\n');
        std::string_view line = productInfo.substr(0, nl);
        // A last line with no newline is consumed whole, which ends the loop.
        productInfo.remove_prefix(nl == productInfo.npos ? productInfo.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        size_t eq = line.find('=');
        if (eq == line.npos || trimBlanks(line.substr(0, eq)) != key)
            continue;
        auto value = lineValue(line.substr(eq + 1));
        if (!value)
            return std::move(value.error());
        if (selected && *selected != value.value())
            return Error(ErrorKind::PluginManagerFailed,
                         std::string(kProductInfoKey) + " is set twice, to different directories");
        selected = std::move(value.value());
    }
    return selected;
}

Result<std::string> checkTrustedDirectory(const std::string &dir) {
    // A relative path is refused before realpath, so it is never resolved against the working
    // directory.
    if (dir.empty() || dir.front() != '/')
        return refusedDirectory(dir, "not absolute");
    auto real = resolved(dir);
    if (!real)
        return refusedDirectory(dir, real.error().chain());
    // The resolved path is checked, but messages show the directory as it was given.
    if (auto checked = checkResolvedDirectory(dir, real.value()); !checked)
        return std::move(checked.error());
    // Gives the resolved path, which the caller joins with the library's file name.
    return real;
}

Result<std::string> checkTrustedLibrary(const std::string &file) {
    // The library is resolved first; then its real directory, given as both the shown name and the
    // checked path, must pass the same chain of checks.
    auto real = resolved(file);
    if (!real)
        return Error(ErrorKind::PluginManagerFailed, file + ": " + real.error().chain());
    // The file may be a link into another directory: that one must be
    // trusted as well.
    const std::string dir = vrex::sys::directoryOf(real.value());
    if (auto checked = checkResolvedDirectory(dir, dir); !checked)
        return std::move(checked.error());
    struct stat st {};
    if (::lstat(real.value().c_str(), &st) != 0)
        return Error(ErrorKind::PluginManagerFailed, real.value() + ": " + vrex::sys::errorText(errno));
    const std::string refused = "plugin manager library " + real.value() + " refused: ";
    // Opening is refused unless the file is a regular file that is owned by root and not writable
    // by group or others.
    if (!S_ISREG(st.st_mode))
        return Error(ErrorKind::PluginManagerFailed, refused + "not a regular file");
    if (auto why = untrustedBecause(st, false))
        return Error(ErrorKind::PluginManagerFailed, refused + *why);
    return real;
}

Result<std::string> pluginManagerLibraryPath(const PluginManagerLoader &loader) {
    // A file that does not exist is not an error: present stays false and the default directory is
    // used.
    auto info = readRegularFileIfPresent(loader.productInfoPath, kMaxProductInfoBytes);
    if (!info)
        return bridgeError(info.error().chain());
    std::optional<std::string> selected;
    if (info.value().present) {
        auto chosen = selectedPluginManagerDirectory(info.value().bytes);
        if (!chosen)
            return bridgeError(chosen.error().chain());
        selected = std::move(chosen.value());
    }
    if (!selected)
        return loader.defaultDirectory + "/" + kPluginManagerLibrary;
    auto dir = checkTrustedDirectory(*selected);
    if (!dir)
        return bridgeError(dir.error().chain());
    auto file = checkTrustedLibrary(dir.value() + "/" + kPluginManagerLibrary);
    if (!file)
        return bridgeError(file.error().chain());
    // This is the resolved path of a library that passed the checks.
    return file;
}

Status mergeWithTable(const PluginManagerTable &table, const std::string &scene, const std::string &policyPath) {
    // A table without the function is refused rather than called.
    if (table.merge_policy == nullptr)
        return bridgeError(std::string(kPluginManagerMerge) + " is missing");
    int ret = table.merge_policy(scene.c_str(), policyPath.c_str());
    // A nonzero return becomes an error carrying ret, without the bridge context.
    if (ret != 0)
        return Error(ErrorKind::PluginManagerFailed,
                     std::string(kPluginManagerMerge) + " failed, ret=" + std::to_string(ret));
    return {};
}

Status mergeThroughPluginManager(const PluginManagerLoader &loader, const std::string &scene,
                                 const std::string &policyPath) {
    auto path = pluginManagerLibraryPath(loader);
    if (!path)
        return std::move(path.error());
    // Reading the last error once discards any earlier message, so the message read after open
    // belongs to this open.
    loader.lastError();  // clear a stale message
    void *handle = loader.open(path.value().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *text = loader.lastError();
        // Without a message, the error names the path that could not be loaded.
        return bridgeError(text ? text : "cannot load " + path.value());
    }
    auto closer = [&loader](void *h) { loader.close(h); };
    // The handle is closed on every return from here on, including after the merge call, so the
    // library stays loaded while merge runs.
    std::unique_ptr<void, decltype(closer)> library(handle, closer);
    // Cleared again because a null symbol is told apart from a failed lookup only by the message
    // that follows.
    loader.lastError();
    void *merge = loader.symbol(handle, kPluginManagerMerge);
    if (merge == nullptr) {
        const char *text = loader.lastError();
        return bridgeError(text ? text : std::string(kPluginManagerMerge) + " not found");
    }
    // The symbol's address is cast to the merge function's signature, (const char *, const char *)
    // returning int.
    PluginManagerTable table{reinterpret_cast<int (*)(const char *, const char *)>(merge)};
    return mergeWithTable(table, scene, policyPath);
}

}  // namespace zorva::scene
