// The escaping of text for messages, character by character.
#include "sysutil/result.h"
#include "sysutil/text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vrex::sys {
namespace {

// For every character: the encoder and the decoder are each other's inverse,
// and appendEscaped writes it escaped exactly when mustEscape says so (the
// quote and the backslash, which end a quoted value, aside).
TEST(Text, EveryCharacterIsEscapedExactlyWhenThePredicateSaysSo) {
    std::string text;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        text.clear();
        appendUtf8(text, cp);
        const auto *p = reinterpret_cast<const unsigned char *>(text.data());
        uint32_t decoded = ~0u;
        ASSERT_EQ(decodeUtf8(p, p + text.size(), decoded), text.size()) << std::hex << cp;
        ASSERT_EQ(decoded, cp);
        if (cp == '"' || cp == '\\')
            continue;
        ASSERT_EQ(escaped(text) != text, mustEscape(cp)) << std::hex << cp;
    }
}

// Each style writes what it escapes in its own form, and only what it asks
// for besides mustEscape: a quote, a field separator, a newline, a C1
// control, a bidirectional override, a byte that is not UTF-8 and a valid
// character past ASCII, through the four styles the system writes.
TEST(Text, EachStyleEscapesItsOwnCharactersInItsOwnForm) {
    constexpr EscapeStyle kEventLog{EscapeForm::Hex, ",\\"};
    constexpr EscapeStyle kHexOneLine{EscapeForm::Hex, ""};
    const std::string in = "a\"b,c\\d\ne\x01\xc2\x9b\xe2\x80\xae\xff\xc3\xa9";
    struct Case {
        const EscapeStyle &style;
        std::string out;
    } cases[] = {
        {kQuotedText, "a\\\"b,c\\\\d\\ne\\x01\\u009b\\u202e\\xff\xc3\xa9"},
        {kOneLineText, "a\"b,c\\d\\ne\\x01\\u009b\\u202e\\xff\xc3\xa9"},
        {kEventLog, "a\"b\\x2cc\\x5cd\\x0ae\\x01\\xc2\\x9b\\xe2\\x80\\xae\\xff\xc3\xa9"},
        {kHexOneLine, "a\"b,c\\d\\x0ae\\x01\\xc2\\x9b\\xe2\\x80\\xae\\xff\xc3\xa9"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escaped(in, c.style), c.out);
        EXPECT_FALSE(escapesNothing(in, c.style));
        EXPECT_TRUE(escapesNothing("plain \xc3\xa9", c.style));
    }
    EXPECT_EQ(oneLine(in), escaped(in, kOneLineText));
    EXPECT_EQ(escapedPrefix(in, 9), "a\\\"b,c\\\\d...");
}

}  // namespace
}  // namespace vrex::sys

// A result holds its value or its error, and callers' context reads outermost first.
TEST(ResultTest, ValueErrorAndContext) {
    vrex::sys::Result<std::string> value(std::string("kept"));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, "kept");

    vrex::sys::Result<std::string> failed(vrex::sys::Failure::fromErrno("open /x", ENOENT).context("load"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "load: open /x: No such file or directory");

    vrex::sys::Status<> done;
    vrex::sys::Status<> refused(vrex::sys::Failure("refused"));
    EXPECT_TRUE(done.ok());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "refused");
}
