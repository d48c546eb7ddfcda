// --report over an event log that --convert wrote, rotated into a gzip
// file and a plain one, read through the configured output_log.
#include "audit_lines.h"
#include "files.h"
#include "test_util.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <tuple>

namespace vrex::testing {
namespace {

const std::string kBinary = VREX_CONVERTER_BINARY;
const std::string kEnforced = "aa00000000000000000000000000000000000000000000000000000000000001";
const std::string kPermissive = "bb00000000000000000000000000000000000000000000000000000000000002";
// A path chosen to break each rendering: markup, a quote, an escape
// sequence for the terminal.
const std::string kHostile = "/tmp/<img src=x onerror=alert(1)>\"\x1b[31m";

std::string hex(const std::string &bytes) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes)
        out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// An access record of pid at second offset s past kStamp.
std::string record(const std::string &id, const std::string &op, const std::string &path, const std::string &word,
                   int pid, int s) {
    return "type=VREX_AVC msg=audit(" + std::to_string(std::stoll(kStamp) + s) + ".100:" + std::to_string(500 + s) +
           "): avc:  " + word + "  { " + op + " } for pid=" + std::to_string(pid) + " comm=\"sh\" name=" + hex(path) +
           " dev=\"overlay\" tclass=file container_id=" + id + "\n";
}

ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    return runProcess(args, "", {"TZ=UTC"});
}

// Converts audit text into the event log as JSON and moves it to rotated.
void convertInto(const std::string &audit, const std::string &rotated) {
    const std::string input = "/tmp/report-audit.log";
    std::filesystem::remove(input);
    appendText(input, audit);
    const ProcessResult r = run({"--convert", input, "--format", "json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::filesystem::rename(kEventLog, rotated);
}

using Entry = std::tuple<std::string, std::string, std::string, std::uint64_t>;  // control, path, operation, count

std::set<Entry> entries(const nlohmann::json &list) {
    std::set<Entry> out;
    for (const auto &e : list)
        out.emplace(e["control"], e["path"], e["operation"], e["count"]);
    return out;
}

TEST(ReportE2eTest, WouldDenyIsThePermissiveEventsFedAndEveryFormatEscapes) {
    VREX_REQUIRE_SANDBOX();
    std::filesystem::remove_all("/etc/vrex");
    for (const char *suffix : {"", ".1", ".2", ".2.gz"})
        std::filesystem::remove(kEventLog + suffix);

    // The older part: pid 70's exectl would be denied, so its later file
    // event would not have happened; pid 71's file event is denied on its
    // own. The enforced container's events never enter the list.
    convertInto(record(kEnforced, "write", "/etc/passwd", "denied", 60, 0) +
                    record(kEnforced, "execute", "/bin/nc", "denied", 60, 1) +
                    record(kPermissive, "execute", "/tmp/dropper", "detect", 70, 2) +
                    record(kPermissive, "write", "/etc/shadow", "detect", 70, 3) +
                    record(kPermissive, "write", kHostile, "detect", 71, 4),
                kEventLog + ".2");
    gzFile gz = gzopen((kEventLog + ".2.gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    const std::string older = readFile(kEventLog + ".2");
    ASSERT_EQ(gzwrite(gz, older.data(), static_cast<unsigned>(older.size())), static_cast<int>(older.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
    std::filesystem::remove(kEventLog + ".2");
    // The newer part: another run (another stream), pid 70 again past the
    // window, and a second write of the hostile path.
    convertInto(record(kPermissive, "write", "/etc/hosts", "detect", 70, 25 * 3600) +
                    record(kPermissive, "write", kHostile, "detect", 72, 25 * 3600 + 1) +
                    record(kEnforced, "unlink", "/var/lib/db", "denied", 61, 25 * 3600 + 2),
                kEventLog + ".1");

    const ProcessResult json = run({"--report", "--format", "json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["containers"].size(), 2u);
    for (const auto &c : doc["containers"]) {
        if (c["container_id"] == kEnforced) {
            EXPECT_TRUE(c["would_deny"].empty());
            EXPECT_EQ(c["counts"]["filectl"]["enforcing"], 2);
            EXPECT_EQ(c["counts"]["exectl"]["enforcing"], 1);
            continue;
        }
        ASSERT_EQ(c["container_id"], kPermissive);
        EXPECT_EQ(entries(c["would_deny"]), (std::set<Entry>{{"exectl", "/tmp/dropper", "execute", 1},
                                                              {"filectl", kHostile, "write", 2},
                                                              {"filectl", "/etc/hosts", "write", 1}}));
        EXPECT_EQ(entries(c["would_not_have_happened"]), (std::set<Entry>{{"filectl", "/etc/shadow", "write", 1}}));
        EXPECT_EQ(c["counts"]["filectl"]["permissive"], 4);
        EXPECT_EQ(c["first"], "2026-12-07T10:19:42Z");
        EXPECT_EQ(c["last"], "2026-12-08T11:19:41Z");
    }

    // The same files named, as text and as a page into a file.
    const ProcessResult text = run({"--report", kEventLog + ".2.gz", kEventLog + ".1"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    EXPECT_NE(text.out.find("/tmp/<img src=x onerror=alert(1)>\"\\x1b[31m"), std::string::npos) << text.out;
    // Most events first.
    EXPECT_LT(text.out.find("container " + kPermissive), text.out.find("container " + kEnforced));

    const std::string page = "/tmp/report.html";
    std::filesystem::remove(page);
    const ProcessResult html = run({"--report", "--format", "html", "--output", page});
    ASSERT_EQ(html.exitCode, 0) << html.err;
    const std::string body = readFile(page);
    EXPECT_EQ(body.find("<img"), std::string::npos);
    EXPECT_EQ(body.find("<script"), std::string::npos);
    EXPECT_NE(body.find("/tmp/&lt;img src=x onerror=alert(1)&gt;&quot;\\x1b[31m"), std::string::npos);
    EXPECT_NE(body.find("<svg"), std::string::npos);

    // An output that is a link is refused, as --convert refuses it.
    std::filesystem::remove(page);
    std::filesystem::create_symlink("/tmp/elsewhere", page);
    const ProcessResult linked = run({"--report", "--format", "html", "--output", page});
    EXPECT_EQ(linked.exitCode, 1);
    EXPECT_NE(linked.err.find("refusing output"), std::string::npos) << linked.err;
    EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere"));
}

}  // namespace
}  // namespace vrex::testing
