// The caller's identity and the system's sink: the journal through its
// native socket, syslog(3) where no journal runs.
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "change_journal/change_journal.h"
#include "sysutil/io.h"
#include "sysutil/path.h"
#include "sysutil/unique_fd.h"

namespace vrex::journal {

namespace {

constexpr const char *kJournalSocket = "/run/systemd/journal/socket";

std::string readLoginUidFile() {
    vrex::sys::UniqueFd fd(::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return {};
    char buf[16];
    ssize_t n = vrex::sys::readOnce(fd.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class SystemSink final : public Sink {
public:
    bool sendToJournal(const std::vector<Field> &fields) override {
        // Without journald, sd_journal_send would fail anyway; the check
        // spares a socket per change on a host that runs none.
        if (::access(kJournalSocket, W_OK) != 0)
            return false;
        std::vector<std::string> items;
        items.reserve(fields.size());
        for (const Field &f : fields)
            items.push_back(f.name + "=" + f.value);
        std::vector<iovec> iov;
        iov.reserve(items.size());
        for (std::string &item : items)
            iov.push_back({item.data(), item.size()});
        return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
    }

    // LOG_AUTHPRIV: a change of protection is a security event, and the
    // systems that keep syslog files keep this facility where only
    // administrators read it, as the journal shows a user only their own
    // entries. openlog is not called: the program's own ident stays.
    void sendToSyslog(int priority, const std::string &line) override {
        ::syslog(LOG_AUTHPRIV | priority, "%s", line.c_str());
    }
};

}  // namespace

Caller currentCaller() {
    Caller caller;
    caller.uid = ::getuid();
    caller.loginUid = parseLoginUid(readLoginUidFile());
    // secure_getenv: a set-user-id program must not let its caller name
    // someone else.
    if (const char *sudo = ::secure_getenv("SUDO_USER"))
        caller.sudoUser = sudo;
    caller.program = vrex::sys::currentExecutable();
    return caller;
}

Sink &systemSink() {
    static SystemSink sink;
    return sink;
}

void record(const Change &change, const Caller &caller, Sink &sink) {
    try {
        std::vector<Field> fields = entryFields(change, caller);
        if (!sink.sendToJournal(fields))
            sink.sendToSyslog(priorityOf(change.outcome), syslogLine(fields));
    } catch (const std::exception &) {
        // Out of memory: the change itself stands; its record is lost.
    }
}

void record(const Change &change, Sink &sink) {
    try {
        record(change, currentCaller(), sink);
    } catch (const std::exception &) {}
}

}  // namespace vrex::journal
