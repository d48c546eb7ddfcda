// The tool's resolution of a name or an id prefix against the runtime's list.
#include <gtest/gtest.h>

#include "runtime_client/replies.h"

namespace vrex::runtime {
namespace {

TEST(ResolveContainer, NamesPrefixesAndAmbiguity) {
    const std::string a = "0123456789ab" + std::string(52, '1');
    const std::string b = "0123456789ab" + std::string(52, '2');
    const std::string c = "fedcba987654" + std::string(52, '3');
    // d is named as c's id begins; e is named as its own id begins.
    const std::string d = "aaaaaaaaaaaa" + std::string(52, '4');
    const std::string e = "bbbbbbbbbbbb" + std::string(52, '5');
    const std::string f = "cccccccccccc" + std::string(52, '6');
    std::vector<ListedContainer> list = {
        {a, {"web1"}},         {b, {"web2", "alias"}}, {c, {"other"}},
        {d, {"fedcba987654"}}, {e, {"bbbbbbbbbbbb"}},  {f, {"db\n1"}},
    };
    for (int i = 0; i < 7; ++i)
        list.push_back({std::string(63, 'e') + char('0' + i), {"same"}});

    struct Row {
        std::string text;
        std::string id;     // when resolved
        std::string error;  // a part of the error otherwise
    };
    const std::vector<Row> rows = {
        {"web1", a, ""},
        {"alias", b, ""},
        {"db\n1", f, ""},
        {"0123456789ab" + std::string(40, '1'), a, ""},
        {"0123456789AB" + std::string(40, '2'), b, ""},
        {"fedcba98765", "", "at least 12 hex digits"},
        // Shaped like an id: an id prefix only, never d's name.
        {"fedcba987654", c, ""},
        {"bbbbbbbbbbbb", e, ""},
        {std::string(64, 'F'), std::string(64, 'f'), ""},  // a full id, listed or not
        {"0123456789ab", "", "matches 2 containers: web1 (0123456789ab), web2 (0123456789ab)"},
        {"same", "", "and 2 more"},
        {"nothing", "", "no container is named \"nothing\""},
        {"0123456789abff", "", "no container has an id starting with \"0123456789abff\""},
        {"db", "", "no container is named"},
        {"\x1b[2J", "", "\\x1b[2J"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        Resolution r = resolveContainer(list, row.text);
        if (!row.id.empty()) {
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.id, row.id);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
            EXPECT_EQ(r.error.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vrex::runtime
