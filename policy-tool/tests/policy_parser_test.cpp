// The policy argument parser: what it accepts, and that every malformed policy is
// refused with its message before anything could be written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cli/policy_parser.h"

namespace {

using policy_tool::parse_policy_arg;

// kIdB mixes upper and lower case, so the parser is seen to keep the case it was given.
const std::string kIdA(64, 'a');
const std::string kIdB = "0123456789ABCDEFabcdef0123456789abcdef0123456789ABCDEF0123456789";

const std::string kFormat = "Invalid policy format. Expected: id:global:exec:net:file\n";
const std::string kLength = "Container ID must be 64 characters\n"
                                   "A container's full id: docker inspect -f '{{.Id}}' NAME, or podman inspect -f "
                                   "'{{.Id}}' NAME\n";

// The id must be copied with a terminator at index 64, so the record's id array holds at least 65
// bytes.
void expectRecord(const _ContainerPolicy &p, const std::string &id, int g, int e, int n, int f) {
    EXPECT_EQ(std::string(p.container_id), id);
    EXPECT_EQ(p.container_id[64], '\0');
    EXPECT_EQ(p.global_switch, g);
    EXPECT_EQ(p.exec_control, e);
    EXPECT_EQ(p.network_control, n);
    EXPECT_EQ(p.file_protection, f);
}

// A refused spec must also return no policies, so good policies read before the bad one never
// reach a caller.
void expectRefused(const std::string &spec, const std::string &message) {
    auto r = parse_policy_arg(spec);
    EXPECT_FALSE(r.ok()) << spec;
    EXPECT_EQ(r.error, message) << spec;
    EXPECT_TRUE(r.policies.empty()) << spec;
}

TEST(PolicySpec, ReadsEveryFieldIntoItsSwitch) {
    auto r = parse_policy_arg(kIdA + ":4:1:0:1");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.policies.size(), 1u);
    expectRecord(r.policies[0], kIdA, 4, 1, 0, 1);
    // Pins the record's size, so a change to its layout fails to compile here.
    static_assert(sizeof(_ContainerPolicy) == 69);
}

TEST(PolicySpec, KeepsEveryPolicyOfASpecInOrderWithCaseKept) {
    // The same id may appear twice and both records are kept in order, not merged; leading zeros,
    // as in "002", are read as the plain number.
    auto r = parse_policy_arg(kIdA + ":4:1:0:1;" + kIdB + ":0:0:0:0;" + kIdA + ":002:003:1:0");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.policies.size(), 3u);
    expectRecord(r.policies[0], kIdA, 4, 1, 0, 1);
    expectRecord(r.policies[1], kIdB, 0, 0, 0, 0);
    expectRecord(r.policies[2], kIdA, 2, 3, 1, 0);
}

TEST(PolicySpec, RefusesIdentifiersOfTheWrongLength) {
    // The id's length is judged before the field count: "abc" and "::::" draw the length message,
    // while a lone 64-character id draws the format one.
    expectRefused(std::string(63, 'a') + ":4:1:0:1", kLength);
    expectRefused(std::string(65, 'a') + ":4:1:0:1", kLength);
    expectRefused(":4:1:0:1", kLength);
    expectRefused("::::", kLength);
    expectRefused("abc", kLength);
}

TEST(PolicySpec, RefusesNonHexadecimalIdentifiersNamingThem) {
    std::string id = std::string(63, 'a') + "g";
    expectRefused(id + ":4:1:0:1", "Container ID must be hexadecimal: " + id + "\n");
    std::string spaced = std::string(32, 'a') + " " + std::string(31, 'a');
    // The refusal echoes the whole id as given, space included.
    expectRefused(spaced + ":4:1:0:1", "Container ID must be hexadecimal: " + spaced + "\n");
    // An argument's control bytes are named, not sent to the terminal.
    std::string hostile = std::string(59, 'a') + "\n\x1b[8m";
    expectRefused(hostile + ":4:1:0:1", "Container ID must be hexadecimal: " + std::string(59, 'a') + "\\n\\x1b[8m\n");
}

// Each field takes only the values the kernel knows: global 0, 2 or 4, the
// controls 0 to 3; the refusal names the field and what it takes.
TEST(PolicySpec, RefusesSwitchValuesOutsideTheirFieldsSet) {
    const std::string global = " (global takes 0, 2 or 4)\n";
    // Signs, surrounding spaces, trailing letters, an empty field and a number too large for any
    // integer type are all refused, each echoed as typed.
    for (const char *bad : {"1", "3", "5", "255", "256", "-1", "abc", "4x", "", " 4", "4 ", "+4", "99999999999999999999"})
        expectRefused(kIdA + ":" + bad + ":1:0:1", std::string("Invalid switch value: ") + bad + global);
    for (const char *bad : {"4", "255", "256", "-1", "abc", "1x", ""}) {
        expectRefused(kIdA + ":4:" + bad + ":0:1", std::string("Invalid switch value: ") + bad + " (exec takes 0 to 3)\n");
        expectRefused(kIdA + ":4:1:" + bad + ":1", std::string("Invalid switch value: ") + bad + " (net takes 0 to 3)\n");
        expectRefused(kIdA + ":4:1:0:" + bad, std::string("Invalid switch value: ") + bad + " (file takes 0 to 3)\n");
    }
    // A control byte in a value is shown as a \x escape in the message.
    expectRefused(kIdA + ":\x1b[2J:1:0:1", "Invalid switch value: \\x1b[2J" + global);
}

TEST(PolicySpec, RefusesTheWrongNumberOfFields) {
    expectRefused(kIdA + ":4:1:0", kFormat);
    expectRefused(kIdA, kFormat);
    expectRefused(kIdA + ":4:1:0:1:1", kFormat);
    expectRefused("", kFormat);
}

TEST(PolicySpec, RefusesEmptyPoliciesBetweenSeparators) {
    // An empty policy before, after or between separators draws the format message, the same as a
    // missing field.
    expectRefused(kIdA + ":4:1:0:1;", kFormat);
    expectRefused(";" + kIdA + ":4:1:0:1", kFormat);
    expectRefused(kIdA + ":4:1:0:1;;" + kIdB + ":0:0:0:0", kFormat);
    expectRefused(";", kFormat);
}

TEST(PolicySpec, OneBadPolicyRefusesTheWholeSpec) {
    // The message names the second policy's bad value, and the first, good policy is not returned.
    expectRefused(kIdA + ":4:1:0:1;" + kIdB + ":4:1:0:9x", "Invalid switch value: 9x (file takes 0 to 3)\n");
}

TEST(PolicySpec, ParsesTheLongestArgumentInFullAndRefusesLonger) {
    // Good policies up to 131,071 bytes, the last one's file value running to
    // the very end ("1000..."): a parser that cut the text short would read
    // a valid "1" or "100" there and accept the argument.
    const std::string one = kIdA + ":4:1:0:1;";
    // one is 73 bytes and the head 72, so the 76 leaves at least five digits for the last value.
    // With a limit of 131,071: k = 130,995 / 73 = 1,794, spec is 130,962 bytes, and the value is
    // "1" and 37 zeros.
    const std::size_t k = (policy_tool::kMaxSpecLength - 76) / one.size();
    std::string spec;
    for (std::size_t i = 0; i < k; ++i)
        spec += one;
    const std::string head = kIdB + ":4:1:0:1";
    const std::string value = "1" + std::string(policy_tool::kMaxSpecLength - spec.size() - head.size(), '0');
    // The head already ends in the value's leading "1", so only the zeros are appended; the sum
    // comes to the limit exactly.
    spec += head + value.substr(1);
    ASSERT_EQ(spec.size(), policy_tool::kMaxSpecLength);
    expectRefused(spec, "Invalid switch value: " + value + " (file takes 0 to 3)\n");

    // The same length made of good policies only parses completely.
    std::string good;
    std::size_t n = 0;
    // With a 131,071-byte limit this stops at n = 1,795 policies, 131,035 bytes.
    while (good.size() + one.size() <= policy_tool::kMaxSpecLength) {
        good += one;
        ++n;
    }
    // Drops the last ';', which would otherwise make an empty policy and be refused.
    good.pop_back();
    auto r = parse_policy_arg(good);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.policies.size(), n);

    // One byte past the limit is refused for its length, before the id inside it is judged.
    std::string longer(policy_tool::kMaxSpecLength + 1, 'a');
    auto tooLong = parse_policy_arg(longer);
    EXPECT_FALSE(tooLong.ok());
    EXPECT_NE(tooLong.error.find("too long"), std::string::npos) << tooLong.error;
}

}  // namespace
