// The socket path check against each kind of path it must refuse, and the
// one it must take. The fixtures are made under /run (root's, 0755) with
// chown, so the test runs as root and is skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "runtime_client/socket_check.h"

namespace vrex::runtime {
namespace {

namespace fs = std::filesystem;

// The socket is bound and then closed at once: the socket file stays in the file system with no
// listener, which is enough for a check that only inspects the path. Because ASSERT macros in a
// void helper return from the helper alone, the test goes on and then fails on that row's
// expectations.
void makeSocket(const std::string &path, mode_t mode, uid_t uid = 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // The group is always root's (0); only the owner varies.
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
}

void makeDir(const std::string &path, mode_t mode, uid_t uid = 0) {
    // The mode is set again with chmod after mkdir, because mkdir's mode is reduced by the umask.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
}

TEST(SocketCheck, RefusesEveryUnsafePathAndTakesTheSafeOne) {
    // Giving files to uid 65534 with chown needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "the fixtures need root (chown)";
    char tmpl[] = "/run/vrex-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    // Removes the whole fixture tree on every way out of the test, including a failed ASSERT.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{base};
    // mkdtemp creates the directory with mode 0700; 0755 matches the root-owned, not group- or
    // other-writable shape the check accepts.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);

    struct Row {
        const char *what;
        std::function<std::string()> make;  // makes the fixture, gives the path to check
        const char *reason;                 // a part of the reason; empty: accepted
    };
    // This uid's number appears in the expected reasons, as "owned by uid 65534".
    const uid_t other = 65534;
    const std::vector<Row> rows = {
        {"root socket 0660", [&] { makeSocket(base + "/good.sock", 0660); return base + "/good.sock"; }, ""},
        {"root socket 0600 in a root dir 0711",
         [&] {
             makeDir(base + "/d711", 0711);
             makeSocket(base + "/d711/s", 0600);
             // The doubled slash is expected to be accepted, like the path without it.
             return base + "/d711//s";
         },
         ""},
        {"socket others may write", [&] { makeSocket(base + "/o.sock", 0666); return base + "/o.sock"; },
         "may be written by others"},
        {"socket of another user", [&] { makeSocket(base + "/u.sock", 0660, other); return base + "/u.sock"; },
         "owned by uid 65534"},
        {"regular file",
         [&] {
             int fd = ::open((base + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             ::close(fd);
             return base + "/file";
         },
         "is not a socket"},
        {"group-writable directory",
         [&] {
             makeDir(base + "/gw", 0775);
             makeSocket(base + "/gw/s", 0660);
             return base + "/gw/s";
         },
         "may be written by group or others"},
        {"directory of another user",
         [&] {
             makeDir(base + "/ou", 0755, other);
             makeSocket(base + "/ou/s", 0660);
             return base + "/ou/s";
         },
         "owned by uid 65534"},
        {"symbolic link to the socket",
         [&] {
             // The rows run in order, so this link points at good.sock, which the first row made.
             fs::create_symlink(base + "/good.sock", base + "/link.sock");
             return base + "/link.sock";
         },
         "is a symbolic link"},
        {"symbolic link to a directory",
         [&] {
             // The link points at d711, which the second row made, so the refusal must come from
             // the link itself.
             fs::create_directory_symlink(base + "/d711", base + "/ldir");
             return base + "/ldir/s";
         },
         "is a symbolic link"},
        {"world-writable /tmp", [&] { return std::string("/tmp/x.sock"); }, "may be written by group or others"},
        {"relative path", [&] { return std::string("run/docker.sock"); }, "not absolute"},
        {"dot-dot", [&] { return base + "/d711/../good.sock"; }, "\"..\""},
        {"missing", [&] { return base + "/none.sock"; }, "cannot reach"},
        {"too long", [&] { return base + "/" + std::string(120, 'x'); }, "longer than 107"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = row.make();
        const std::string why = checkSocketPath(path);
        // An empty reason marks a row whose path must be accepted, so its result must be empty.
        if (row.reason[0] == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(row.reason), std::string::npos) << why;
            // Each refusal must fit on one line.
            EXPECT_EQ(why.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vrex::runtime
