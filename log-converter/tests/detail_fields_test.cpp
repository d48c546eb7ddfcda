// The JSON details' one walk over a record must find each field where the
// record's own field search finds it: hostile quotes, tabs, keys inside
// quoted values and keys astride 64-byte blocks included.
#include "record/audit_record.h"
#include "render/detail_fields.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vrex {
namespace {

TEST(DetailFields, FindsEachFieldWhereTheFieldSearchDoes) {
    std::vector<std::string> lines = {
        "",
        "pid=1",
        "pid=1 pid=2",
        "ppid=1 pid=2",
        R"(type=VREX_NETCTL msg=audit(1.2:3): pid=9 comm="a pid=7" saddr=1.2.3.4 sport=5 exe="/x")",
        R"(comm="unclosed pid=3 exe=4)",
        "a=1\tpid=2\t\tcomm=3  exe=4",
        R"(x="a"b" pid=1 "c pid=2 dest=3 src=4 protocol=tcp proto=udp)",
    };
    // Every key at every offset across two block edges, after a quote or not.
    for (std::size_t pad = 50; pad < 140; ++pad)
        for (const char *before : {" ", "\"", " \" ", "\t"})
            lines.push_back(std::string(pad, 'x') + before + "lport=1 laddr=2 fport=3 faddr=4 dport=5 daddr=6");
    // Random lines over an alphabet rich in separators, quotes and keys.
    std::mt19937 random(41);
    const char *pieces[] = {" ",      "\t",     "\"",   "x",     "=",      "pid=",      "comm=",  "exe=",  "msg=",
                            "saddr=", "sport=", "src=", "dest=", "proto=", "protocol=", "laddr=", "lport="};
    for (int i = 0; i < 3000; ++i) {
        std::string line;
        const std::size_t parts = random() % 120;
        for (std::size_t p = 0; p < parts; ++p)
            line += pieces[random() % std::size(pieces)];
        lines.push_back(line);
    }
    QuoteIndex index;
    DetailFields fields;
    for (const std::string &line : lines) {
        for (bool connection : {true, false}) {
            fields.scan(line, connection);
            for (int k = 0; k < DetailFields::Keys; ++k) {
                if (!connection && k != DetailFields::Pid && k != DetailFields::Comm && k != DetailFields::Exe &&
                    k != DetailFields::Msg)
                    continue;
                AuditRecord record(line, index);
                EXPECT_EQ(fields.at(static_cast<DetailFields::Key>(k)), record.findField(DetailFields::kNames[k]))
                    << DetailFields::kNames[k] << " in [" << line << "]";
            }
        }
    }
}

}  // namespace
}  // namespace vrex
