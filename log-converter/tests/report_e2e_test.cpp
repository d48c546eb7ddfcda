// --report over an event log that --convert wrote, rotated into a gzip
// file and a plain one, read through the configured output_log.
#include "audit_lines.h"
#include "files.h"
#include "test_util.h"

#include "sysutil/process.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// Converts audit text into the event log (as JSON unless told) and moves
// it to rotated.
void convertInto(const std::string &audit, const std::string &rotated, const std::string &format = "json") {
    const std::string input = "/tmp/report-audit.log";
    std::filesystem::remove(input);
    appendText(input, audit);
    const ProcessResult r = run({"--convert", input, "--format", format});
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

// The event log of both tests: kEventLog.2.gz, then kEventLog.1.
void makeLog() {
    std::filesystem::remove_all("/etc/vrex");
    for (const char *suffix : {"", ".1", ".2", ".2.gz"})
        std::filesystem::remove(kEventLog + suffix);

    // The older file: pid 70's exectl would be denied, so its later file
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
    // The newer file: another run (another stream), pid 70 again past the
    // window, and a second write of the hostile path.
    convertInto(record(kPermissive, "write", "/etc/hosts", "detect", 70, 25 * 3600) +
                    record(kPermissive, "write", kHostile, "detect", 72, 25 * 3600 + 1) +
                    record(kEnforced, "unlink", "/var/lib/db", "denied", 61, 25 * 3600 + 2),
                kEventLog + ".1");
}

TEST(ReportE2eTest, WouldDenyIsThePermissiveEventsFedAndEveryFormatEscapes) {
    VREX_REQUIRE_SANDBOX();
    makeLog();
    if (::testing::Test::HasFatalFailure())
        return;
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

    // Readiness judged at --until: quiet for 11 days is ready after 7, not
    // after 12; a container without permissive events is not judged.
    for (const auto &[after, verdict] :
         {std::pair<std::string, std::string>{"7d", "ready"},
          {"12d", "not ready: new item /etc/hosts on 2026-12-08T11:19:40Z (11h 19m to go)"}}) {
        const ProcessResult judged =
            run({"--report", "--format", "json", "--until", "2026-12-20T00:00:00Z", "--ready-after", after});
        ASSERT_EQ(judged.exitCode, 0) << judged.err;
        const nlohmann::json doc = nlohmann::json::parse(judged.out);
        for (const auto &c : doc["containers"])
            EXPECT_EQ(c["readiness"].is_null() ? "" : c["readiness"]["verdict"],
                      c["container_id"] == kEnforced ? "" : verdict);
    }

    // The same files named, as text and as a page into a file.
    const ProcessResult text = run({"--report", kEventLog + ".2.gz", kEventLog + ".1"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    EXPECT_NE(text.out.find("/tmp/<img src=x onerror=alert(1)>\"\\x1b[31m"), std::string::npos) << text.out;
    for (std::size_t at = 0, end; at < text.out.size(); at = end + 1) {
        end = text.out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at, 100u) << text.out.substr(at, end - at);
    }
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

// A --container (--host) that names nothing says so on its own line, and
// fails the run only when no container (host) asked for was found; a day
// its month lacks is refused as any invalid time.
TEST(ReportE2eTest, AFilterThatMatchesNothingSaysSo) {
    VREX_REQUIRE_SANDBOX();
    makeLog();
    if (::testing::Test::HasFatalFailure())
        return;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // standard error holds it
    } cases[] = {
        {{"--container", "nosuch"}, 1, "vrex-log-converter: no container matched nosuch\n"},
        {{"--container", "nosuch", "--container", "bb"}, 0, "vrex-log-converter: no container matched nosuch\n"},
        {{"--since", "2026-02-30"}, 2, "--since needs a time"},
        {{"--host", "nosuch"}, 1, "vrex-log-converter: no host matched nosuch\n"},
        {{"--host", "nosuch", "--host", vrex::sys::hostName()}, 0, "vrex-log-converter: no host matched nosuch\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--report", "--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.exitCode != 2) {
            EXPECT_EQ(r.err.find("matched bb"), std::string::npos) << r.err;
            EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
        }
    }
}

// Two threads, each tallying its share of the containers, report what one
// thread does: every format, below the key limit and past it (where the
// lines are read again by one), over both formats and an unreadable line.
TEST(ReportE2eTest, TwoThreadsReportWhatOneDoes) {
    VREX_REQUIRE_SANDBOX();
    makeLog();
    if (::testing::Test::HasFatalFailure())
        return;
    const std::string lines = kEventLog + ".3";
    convertInto(record(kEnforced, "write", "/etc/group", "denied", 62, 30) +
                    record(kPermissive, "execute", "/tmp/again", "detect", 73, 31),
                lines, "line");
    appendText(lines, "not an event\n");
    for (const char *format : {"json", "text", "html"}) {
        for (const char *keys : {"100000", "3"}) {
            SCOPED_TRACE(std::string(format) + ", --max-keys " + keys);
            std::vector<std::string> args = {
                "--report", kEventLog + ".2.gz", kEventLog + ".1", lines,      "--format", format, "--max-keys",
                keys,       "--until",           "2026-12-31",     "--threads"};
            args.push_back("1");
            const ProcessResult one = run(args);
            args.back() = "2";
            const ProcessResult two = run(args);
            ASSERT_EQ(one.exitCode, 0) << one.err;
            ASSERT_EQ(two.exitCode, 0) << two.err;
            EXPECT_NE(one.out.find(kEnforced), std::string::npos);
            EXPECT_EQ(two.out, one.out);
        }
    }
    std::filesystem::remove(lines);
}

// True when the PNG's pixels are not all the same bytes: its IDAT data
// inflated, the filter byte of each row skipped.
bool pngHasContent(const std::string &png, std::string *why) {
    if (png.size() < 33 || png.compare(1, 3, "PNG") != 0)
        return *why = "not a PNG", false;
    const auto be32 = [&png](std::size_t at) {
        return static_cast<std::uint32_t>(
            static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
            static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
    };
    const std::uint32_t width = be32(16), height = be32(20);
    const int bytesPerPixel = png[25] == 6 ? 4 : 3;  // RGBA or RGB, 8 bits
    std::string idat;
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const std::uint32_t length = be32(at);
        if (png.compare(at + 4, 4, "IDAT") == 0)
            idat.append(png, at + 8, length);
        at += 12 + length;
    }
    std::string pixels(static_cast<std::size_t>(height) * (1 + width * bytesPerPixel), '\0');
    uLongf size = pixels.size();
    if (uncompress(reinterpret_cast<Bytef *>(pixels.data()), &size, reinterpret_cast<const Bytef *>(idat.data()),
                   idat.size()) != Z_OK)
        return *why = "IDAT does not inflate", false;
    // Undoes each row's filter, then looks for a pixel unlike the first.
    const std::size_t stride = width * bytesPerPixel;
    std::vector<unsigned char> prior(stride, 0), row(stride);
    bool varied = false;
    std::string first;
    for (std::size_t y = 0; y < height; ++y) {
        const unsigned char filter = static_cast<unsigned char>(pixels[y * (stride + 1)]);
        for (std::size_t x = 0; x < stride; ++x) {
            const int raw = static_cast<unsigned char>(pixels[y * (stride + 1) + 1 + x]);
            const int a = x >= static_cast<std::size_t>(bytesPerPixel) ? row[x - bytesPerPixel] : 0;
            const int b = prior[x];
            const int c = x >= static_cast<std::size_t>(bytesPerPixel) ? prior[x - bytesPerPixel] : 0;
            int predicted = 0;
            if (filter == 1)
                predicted = a;
            else if (filter == 2)
                predicted = b;
            else if (filter == 3)
                predicted = (a + b) / 2;
            else if (filter == 4) {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            row[x] = static_cast<unsigned char>(raw + predicted);
        }
        if (y == 0)
            first.assign(row.begin(), row.begin() + bytesPerPixel);
        for (std::size_t x = 0; x < stride && !varied; x += bytesPerPixel)
            varied = first.compare(0, bytesPerPixel, reinterpret_cast<const char *>(&row[x]), bytesPerPixel) != 0;
        prior = row;
    }
    if (!varied)
        *why = "the screenshot is blank";
    return varied;
}

// The page in a real browser: it shows something, and its document holds
// no element but the ones the report writes.
TEST(ReportE2eTest, ThePageOpensInABrowserWithNothingInjected) {
    VREX_REQUIRE_SANDBOX();
    const char *browser = std::filesystem::exists("/usr/bin/chromium") ? "/usr/bin/chromium" : nullptr;
    if (!browser)
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    makeLog();
    if (::testing::Test::HasFatalFailure())
        return;
    const std::string page = "/tmp/report-browser.html", shot = "/tmp/report-browser.png";
    std::filesystem::remove(page);
    std::filesystem::remove(shot);
    const ProcessResult html = run({"--report", "--format", "html", "--output", page});
    ASSERT_EQ(html.exitCode, 0) << html.err;
    const std::vector<std::string> headless = {browser, "--headless", "--no-sandbox", "--disable-gpu",
                                               "--user-data-dir=/tmp/report-browser-profile"};
    std::vector<std::string> args = headless;
    args.insert(args.end(), {"--window-size=1000,700", "--screenshot=" + shot, "file://" + page});
    ProcessResult r = runProcess(args);
    ASSERT_TRUE(std::filesystem::exists(shot)) << r.err;
    std::string why;
    EXPECT_TRUE(pngHasContent(readFile(shot), &why)) << why;

    args = headless;
    args.insert(args.end(), {"--dump-dom", "file://" + page});
    r = runProcess(args);
    ASSERT_NE(r.out.find("</html>"), std::string::npos) << r.err;
    // The hostile path is text in the document, not an element.
    EXPECT_EQ(r.out.find("<img"), std::string::npos);
    EXPECT_EQ(r.out.find("<script"), std::string::npos);
    EXPECT_NE(r.out.find("/tmp/&lt;img src=x onerror=alert(1)&gt;\"\\x1b[31m"), std::string::npos);
    EXPECT_NE(r.out.find("Enforcing would deny"), std::string::npos);
    EXPECT_NE(r.out.find("<svg"), std::string::npos);

    // Above the fold of a 1200x900 window: the fleet summary first when the
    // records are of two hosts, the whole summary and the first container's
    // "Enforcing would deny". The page forbids scripts, so a copy without
    // that rule measures itself and writes the figures in its title.
    for (const bool fleet : {false, true}) {
        SCOPED_TRACE(fleet ? "two hosts" : "one host");
        if (fleet) {
            // The newer file again as another host's.
            std::string other = readFile(kEventLog + ".1");
            const std::string host = "\"host\":" + nlohmann::json(sys::hostName()).dump();
            const std::string otherHost = R"("host":"web-2.test")";
            for (std::size_t at = 0; (at = other.find(host, at)) != std::string::npos; at += otherHost.size())
                other.replace(at, host.size(), otherHost);
            appendText(kEventLog, other);
            ASSERT_EQ(run({"--report", "--format", "html", "--output", page}).exitCode, 0);
        }
        std::string measured = readFile(page);
        const std::size_t policy = measured.find("<meta http-equiv=\"Content-Security-Policy\"");
        ASSERT_NE(policy, std::string::npos);
        measured.erase(policy, measured.find('>', policy) + 1 - policy);
        measured.insert(measured.rfind("</body>"),
                        "<script>const box=e=>e.getBoundingClientRect();"
                        "const s=box(document.querySelector('table.summary'));"
                        "const f=document.querySelector('table.fleet');const t=f?box(f).bottom:0;"
                        "const d=box([...document.querySelectorAll('h3')].find(h=>h.textContent==='Enforcing would "
                        "deny'));"
                        "document.title=['layout',s.right,s.bottom,d.bottom,t,innerWidth,innerHeight].map("
                        "v=>typeof v==='number'?Math.ceil(v):v).join(' ');</script>");
        const std::string measuredPage = "/tmp/report-browser-layout.html";
        {
            std::ofstream file(measuredPage, std::ios::trunc);
            file << measured;
        }
        args = headless;
        args.insert(args.end(), {"--window-size=1200,900", "--dump-dom", "file://" + measuredPage});
        r = runProcess(args);
        const std::size_t title = r.out.find("<title>layout ");
        ASSERT_NE(title, std::string::npos) << "the page did not measure itself: " << r.err;
        int right = 0, bottom = 0, denyBottom = 0, fleetBottom = 0, width = 0, height = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + title, "<title>layout %d %d %d %d %d %d", &right, &bottom, &denyBottom,
                              &fleetBottom, &width, &height),
                  6);
        EXPECT_LE(right, 1200) << "window " << width << "x" << height;
        EXPECT_LE(bottom, 900) << "window " << width << "x" << height;
        EXPECT_LE(denyBottom, 900) << "window " << width << "x" << height;
        EXPECT_LT(bottom, denyBottom);
        // The fleet's table, there only with two hosts, comes before the
        // containers' summary.
        EXPECT_EQ(fleetBottom > 0, fleet);
        if (fleet) {
            EXPECT_LT(fleetBottom, bottom);
        }
    }
}

}  // namespace
}  // namespace vrex::testing
