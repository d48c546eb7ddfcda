// container-policy-tool with its paths given first:
//   container-policy-tool-at STORE KERNEL [--document DOC] [--journal FILE] COMMAND [ARG...]
// With --document, write and remove change the scene document DOC too, under
// the lock DOC.lock, as the installed tool changes its own. With --journal,
// each change's entry is appended to FILE as its syslog line (the installed
// tool hands it to the system journal, which flushes it on its own; neither
// waits for a flush). For benchmarks only; never installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "change_journal/change_journal.h"
#include "cli/policy_tool.h"

namespace {

class FileSink : public vrex::journal::Sink {
public:
    explicit FileSink(const char *path) : path_(path) {}
    bool sendToJournal(const std::vector<vrex::journal::Field> &fields) override {
        append(vrex::journal::syslogLine(fields));
        return true;
    }
    void sendToSyslog(int, const std::string &line) override { append(line); }

private:
    void append(std::string line) {
        line.push_back('\n');
        int fd = ::open(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return;
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::fputs("container-policy-tool-at: journal write failed\n", stderr);
        ::close(fd);
    }
    const char *path_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fputs("usage: container-policy-tool-at STORE KERNEL [--document DOC] [--journal FILE] COMMAND [ARG...]\n",
                   stderr);
        return 2;
    }
    // The kernel table's lock beside the store, taken as the installed tool takes its own.
    const std::string lock = std::string(argv[1]) + ".table.lock";
    policy_tool::ToolPaths paths{argv[1], argv[2], lock.c_str()};
    int first = 3;  // the first argument left for the tool
    std::string documentLock;
    const char *journal = nullptr;
    while (first + 1 < argc) {
        if (std::strcmp(argv[first], "--document") == 0) {
            paths.document = argv[first + 1];
            documentLock = std::string(argv[first + 1]) + ".lock";
        } else if (std::strcmp(argv[first], "--journal") == 0) {
            journal = argv[first + 1];
        } else {
            break;
        }
        first += 2;
    }
    if (!documentLock.empty())
        paths.documentLock = documentLock.c_str();
    FileSink sink(journal ? journal : "/dev/null");
    if (journal)
        paths.journal = &sink;
    // The tool's argv: its name, then what follows the paths.
    argv[first - 1] = argv[0];
    return policy_tool::run(argc - first + 1, argv + first - 1, paths);
}
