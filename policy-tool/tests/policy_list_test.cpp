// The "list" renderers: switch values named, JSON shaped for scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands/policy_list.h"
#include "record_fixtures.h"

namespace {

// Gives each record a 64-character id made of one repeated character, so its row in the rendered
// table can be found by that id alone.
_ContainerPolicy record(char fill, int g, int e, int n, int f) {
    return vrex::testing::makePolicy(std::string(64, fill), g, e, n, f);
}

TEST(PolicyList, TableNamesEverySwitchValueOnOneLinePerRecord) {
    // The three records cover each global value the table names (4, 2 and 0) and one control
    // value, 7, that it has no name for.
    std::vector<_ContainerPolicy> ps = {record('a', 4, 1, 0, 1), record('b', 2, 0, 1, 0), record('c', 0, 7, 0, 0)};
    std::string table = policy_tool::format_policy_table(ps.data(), 3);
    std::string id(64, 'a');
    EXPECT_EQ(table.substr(0, table.find('\n')).substr(0, 2), "ID");
    // Each switch fills a 14-character column and the last ends the line: "SOFTMODE" is 8
    // characters plus 6 spaces, "ENABLED" 7 plus 7. Global 4 shows as SOFTMODE, a control of 1 as
    // ENABLED and 0 as DISABLED.
    EXPECT_NE(table.find(id + "  SOFTMODE      ENABLED       DISABLED      ENABLED\n"), std::string::npos) << table;
    EXPECT_NE(table.find(std::string(64, 'b') + "  ON            DISABLED      ENABLED       DISABLED\n"),
              std::string::npos)
        << table;
    // A global of 0 shows as OFF, and an unnamed control value keeps its number as UNKNOWN(7),
    // still padded to 14 characters.
    EXPECT_NE(table.find(std::string(64, 'c') + "  OFF           UNKNOWN(7)    DISABLED      DISABLED\n"),
              std::string::npos)
        << table;
    // Four newlines are the header plus one line per record, so no record spills onto a second
    // line or leaves a blank one.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4);
}

// A name is the container's choice: in the table it is printable ASCII, so
// that a look-alike letter, a control or a broken byte shows for what it is,
// and two different names never show the same. The JSON keeps it as it is.
TEST(PolicyList, TableWritesEachNameInPrintableAsciiAndOneToOne) {
    const struct {
        std::string name, shown;
    } rows[] = {
        {"victim", "victim"},
        {"vict\xd1\x96m", "vict\\u0456m"},   // Cyrillic i
        {"vict\\u0456m", "vict\\\\u0456m"},  // the escape's text, typed
        {"a\nb\x1b[2J\x7f", "a\\u000ab\\u001b[2J\\u007f"},
        {"\xe2\x80\xae"
         "evil",
         "\\u202eevil"},  // right-to-left override
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\\u00e9 \\U0001f600"},
        {"bad\xff\xc3(", "bad\\xff\\xc3("},  // not UTF-8
        {"\"q\"", "\"q\""},
    };
    std::vector<_ContainerPolicy> ps;
    std::map<std::string, std::string> names;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        ps.push_back(vrex::testing::makePolicy(vrex::testing::makeId(i + 1), 2, 1, 1, 1));
        names[vrex::testing::makeId(i + 1)] = rows[i].name;
    }
    // Names are looked up by container id, which is why each record gets its own id from makeId.
    const std::string table = policy_tool::format_policy_table(ps.data(), static_cast<int>(ps.size()), &names);
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line, so an unescaped newline inside a name would add
    // a line and break the count below.
    for (std::size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(table.substr(at, end - at));
    ASSERT_EQ(lines.size(), std::size(rows) + 1) << table;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].shown);
        EXPECT_TRUE(lines[i + 1].ends_with("  " + rows[i].shown)) << lines[i + 1];
        for (unsigned char ch : lines[i + 1])
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << lines[i + 1];
    }
    // Only the first two records are rendered; the second one's name must come back byte for byte
    // as UTF-8, not escaped.
    const auto json = nlohmann::json::parse(policy_tool::format_policy_json(ps.data(), 2, &names));
    EXPECT_EQ(json[1]["name"], rows[1].name);
}

TEST(PolicyList, EmptyStoreIsAHeaderOnlyTableAndAnEmptyJsonArray) {
    // A null array with a count of 0 is accepted, and the one newline is the header alone.
    std::string table = policy_tool::format_policy_table(nullptr, 0);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1);
    EXPECT_EQ(policy_tool::format_policy_json(nullptr, 0), "[]\n");
}

TEST(PolicyList, JsonKeepsKeyOrderAndNumbers) {
    std::vector<_ContainerPolicy> ps = {record('A', 4, 1, 0, 1), record('0', 255, 0, 1, 0)};
    std::string text = policy_tool::format_policy_json(ps.data(), 2);
    // ordered_json keeps keys in the order they were written, which lets the key order be checked;
    // the plain json type would sort them.
    auto doc = nlohmann::ordered_json::parse(text);
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 2u);
    std::vector<std::string> keys;
    for (auto it = doc[0].begin(); it != doc[0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "global", "exec", "net", "file"}));
    EXPECT_EQ(doc[0]["id"], std::string(64, 'A'));
    EXPECT_EQ(doc[0]["global"], 4);
    EXPECT_EQ(doc[0]["file"], 1);
    EXPECT_EQ(doc[1]["global"], 255);
    // A global of 255 comes out as a number, not a name, and a 0 switch parses as an unsigned JSON
    // number, not a string.
    EXPECT_TRUE(doc[1]["net"].is_number_unsigned());
}

}  // namespace
