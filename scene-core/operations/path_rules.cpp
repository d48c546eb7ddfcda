/*
 * Validates a path before it may enter a control list. checkRulePath runs the cheap length check
 * first, then the character scan, then the shape rules: absolute, no trailing slash, and no empty,
 * "." or ".." component. Every error except the one for length quotes the path escaped, through
 * invalid.
 */
#include "operations/path_rules.h"

#include <cstdint>
#include <string>

#include "sysutil/text.h"

namespace zorva::scene {

namespace {

Error invalid(std::string_view path, const std::string &why) {
    return Error(ErrorKind::InvalidArgument, "invalid path \"" + vrex::sys::escaped(path) + "\": " + why);
}

// The first control character, or the first byte that is not valid UTF-8.
Status checkCharacters(std::string_view path) {
    // Byte offsets in the messages are counted from the start of the path.
    const auto *begin = reinterpret_cast<const unsigned char *>(path.data());
    const auto *end = begin + path.size();
    for (const auto *p = begin; p < end;) {
        uint32_t cp;
        // Decoding goes one code point at a time, so a multibyte character advances by n bytes; n
        // == 0 marks an invalid sequence at p.
        size_t n = vrex::sys::decodeUtf8(p, end, cp);
        if (n == 0)
            return invalid(path, "not valid UTF-8 at byte " + std::to_string(p - begin));
        if (vrex::sys::isControlCodePoint(cp))
            return invalid(path, "control character at byte " + std::to_string(p - begin));
        p += n;
    }
    return {};
}

}  // namespace

Status checkRulePath(std::string_view path) {
    // Length is checked before anything might quote the path.
    if (path.size() > kMaxRulePathBytes)
        // Not quoted: a line should not carry kilobytes of path.
        return Error(ErrorKind::InvalidArgument, "invalid path: " + std::to_string(path.size()) +
                                                     " bytes, longer than " + std::to_string(kMaxRulePathBytes));
    if (auto chars = checkCharacters(path); !chars)
        return chars;
    // An empty path passes the character scan and is refused here.
    if (path.empty() || path.front() != '/')
        return invalid(path, "not absolute");
    // The root is the only path allowed to end with "/".
    if (path == "/")
        return {};
    if (path.back() == '/')
        return invalid(path, "trailing \"/\"");
    // Components are read between slashes, starting after the leading one: "/a//b" fails on an
    // empty component and "/a/./b" on "."; after the last component start becomes size + 1 and the
    // loop ends.
    for (size_t start = 1; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view component = path.substr(start, slash - start);
        if (component.empty())
            return invalid(path, "empty component (\"//\")");
        if (component == "." || component == "..")
            return invalid(path, "\"" + std::string(component) + "\" component");
        start = slash + 1;
    }
    return {};
}

}  // namespace zorva::scene
