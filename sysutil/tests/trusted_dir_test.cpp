// A trusted directory is reached without following links and refused when
// another user could put a file there; a file replaced in it is whole, has
// the mode asked for, leaves no temporary file, and a link at its name is
// replaced rather than written through.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysutil/atomic_file.h"
#include "sysutil/trusted_dir.h"
#include "test_util.h"

using namespace vrex::sys;
using vrex::testing::directoryEntries;
using vrex::testing::readFile;
using vrex::testing::TempDir;
using vrex::testing::writeFile;

namespace {

TEST(TrustedDirectory, ALinkOnTheWayOrADirectoryOthersCanWriteIsRefused) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;  // given the directory a/b
        std::string why;                                // "" when it is accepted
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"plain", [](const std::string &) {}, ""},
        {"root's group may write", [](const std::string &d) { ::chmod(d.c_str(), 0775); },
         ::getegid() == 0 ? "" : "is writable by a group other than root's"},
        {"others may write", [](const std::string &d) { ::chmod(d.c_str(), 0757); }, "is writable by others"},
        {"the last level a link",
         [](const std::string &d) {
             ::rename(d.c_str(), (d + ".real").c_str());
             ASSERT_EQ(::symlink((d + ".real").c_str(), d.c_str()), 0);
         },
         "(a symbolic link is not followed)"},
        {"a level above a link",
         [](const std::string &d) {
             const std::string a = d.substr(0, d.rfind('/'));
             ::rename(a.c_str(), (a + ".real").c_str());
             ASSERT_EQ(::symlink((a + ".real").c_str(), a.c_str()), 0);
         },
         "(a symbolic link is not followed)"},
        {"another user's",
         [root](const std::string &d) {
             if (root) {
                 ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
             }
         },
         root ? "is owned by another user" : ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string target = dir.file("a/b");
        ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        c.make(target);
        std::string error;
        UniqueFd fd = openTrustedDirectory(target, &error);
        EXPECT_EQ(fd.valid(), c.why.empty()) << error;
        if (!c.why.empty()) {
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
        }
    }
}

TEST(TrustedDirectory, AFileReplacedInItIsWholeWithItsModeAndNoTemporaryIsLeft) {
    TempDir dir;
    std::string error;
    UniqueFd fd = openTrustedDirectory(dir.path(), &error);
    ASSERT_TRUE(fd.valid()) << error;
    const std::string path = dir.file("metrics.prom");
    const mode_t was = ::umask(077);
    ASSERT_TRUE(replaceFileIn(fd.get(), path, "one\n", 0644, &error)) << error;
    ::umask(was);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A link at the name is replaced, what it points to left alone.
    writeFile(dir.file("victim"), "victim\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), path.c_str()), 0);
    ASSERT_TRUE(replaceFileIn(fd.get(), path, "two\n", 0600, &error)) << error;
    EXPECT_EQ(readFile(path), "two\n");
    EXPECT_EQ(readFile(dir.file("victim")), "victim\n");
    EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"metrics.prom", "victim"}));
    // A failed rename (a directory with entries at the name) names the
    // temporary file, which is gone.
    ASSERT_EQ(::mkdir(dir.file("busy").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("busy/x").c_str(), 0755), 0);
    EXPECT_FALSE(replaceFileIn(fd.get(), dir.file("busy"), "x", 0644, &error));
    const std::string prefix = "cannot rename " + dir.path() + "/";
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_TRUE(isTemporaryNameOf(error.substr(prefix.size(), error.find(' ', prefix.size()) - prefix.size()), "busy"))
        << error;
    EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"busy", "metrics.prom", "victim"}));

    // The same by the file's name alone, its directory opened on the way.
    ASSERT_TRUE(replaceFileInDirectoryOf(path, "three\n", 0640, &error)) << error;
    EXPECT_EQ(readFile(path), "three\n");
    EXPECT_FALSE(replaceFileInDirectoryOf(dir.file("none/state"), "x", 0600, &error));
    EXPECT_EQ(error, "cannot open the directory of " + dir.file("none/state") + ": No such file or directory");
}

}  // namespace
