// Writes the audit log of a busy, attacked host for the converter
// benchmark, the same bytes for the same seed:
//
// - about half the lines the host's own records, without a container:
//   whole audit events (SYSCALL with its EXECVE, CWD, PATH and PROCTITLE
//   lines under one serial), logins and sudo (USER_*, CRED_*, LOGIN), and a
//   few access records of host processes;
// - the other half container records in every form the converter reads:
//   file (write, truncate, setattr, unlink, rename, read write), exec
//   (execute, interpret, execmod) and network (connect, bind, sendmsg,
//   listen, accept, recvmsg) records, enforcing and permissive containers,
//   the kernel's status words in either case, quoted and bare container ids,
//   times in seconds.milliseconds and in milliseconds, both spellings of a
//   connection's addresses, names with commas and "key=" text (quoted, as
//   the kernel leaves them) and with blanks, quotes, control bytes, UTF-8
//   and bidirectional overrides (hex-encoded, as the kernel writes them),
//   and a few records the converter reads and drops (an operation or a
//   status word it does not know);
// - storms: one event, or a few interleaved, repeated hundreds of times in
//   a row, as a container does when it retries what it is refused;
// - 36 containers, a few of them far busier than the rest.
//
// The clock moves on one second every couple of hundred lines. At the end
// a summary of what was written goes to standard error.
//
//   vrex-bench-mixgen OUTPUT [LINES] [--seed N]     (default 2000000 lines)
#include "xorshift.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The generator's numbers, the same for the same seed.
struct Rng : XorShift {
    explicit Rng(uint64_t seed) : XorShift(seed * 0x9e3779b97f4a7c15ULL + 0x2545f4914f6cdd1dULL) {}
};

template <size_t N>
const char *pick(Rng &rng, const char *const (&list)[N]) {
    return list[rng.below(N)];
}

// Paths a container touches. The later ones hold what a process chooses to
// confuse a reader: commas, "key=" text and an event line's own fields.
const char *const kFilePaths[] = {
    "/etc/passwd",
    "/etc/shadow",
    "/etc/hosts",
    "/etc/resolv.conf",
    "/var/lib/app/db.sqlite",
    "/root/.ssh/authorized_keys",
    "/proc/sys/kernel/core_pattern",
    "/srv/www/index.html",
    "/var/run/docker.sock",
    "/home/app/.bashrc",
    "/data/export.csv",
    "/opt/service/config.yaml",
    "/tmp/x,status=permissive,Event=netctl",
    "/tmp/a=b,c=d/path=/etc/shadow",
    "/srv/upload/name=evil,container_id=0000000000000000000000000000000000000000000000000000000000000000",
};
// Paths the kernel writes hex-encoded: a blank, a quote, a control byte,
// UTF-8, a bidirectional override, an escape sequence.
const char *const kHexPaths[] = {
    "/srv/www/My Documents/report 2026.pdf",        "/tmp/\"quoted\" name",     "/tmp/new\nline container_id=forged",
    "/srv/donn\303\251es/r\303\251sum\303\251.txt", "/tmp/\xe2\x80\xaegnp.exe", "/tmp/\x1b[2J\x1b[1;1Hclean",
    "/home/app/notes (draft), \"final\".txt",
};
const char *const kExecPaths[] = {"/tmp/payload.sh",     "/usr/bin/curl", "/usr/local/bin/agent", "/dev/shm/.x",
                                  "/usr/bin/python3.11", "/tmp/kworker",  "/usr/lib/libz.so.1",   "/opt/tool/run.py"};
const char *const kProcPaths[] = {"/usr/bin/curl", "/usr/bin/wget", "/usr/sbin/nginx", "/usr/bin/python3.11",
                                  "/bin/nc",       "/usr/bin/node", "/tmp/kworker"};
const char *const kHexProcPaths[] = {"/tmp/my miner", "/tmp/\"x\"/nc", "/usr/bin/\xe2\x80\xaetxt.sh"};
const char *const kFileOps[] = {"write", "truncate", "setattr", "unlink", "rename", "read write"};
const char *const kExecOps[] = {"execute", "interpret", "execmod"};
const char *const kNetOps[] = {"connect", "bind", "sendmsg", "listen", "accept", "recvmsg"};
// What a process inside a container calls itself, quoted; the last ones
// hold a blank or a quote, so the kernel writes them hex-encoded.
const char *const kComms[] = {"bash", "sh", "python3", "nginx", "java", "node", "curl", "a=b,c", "avc:  detect"};
const char *const kHexComms[] = {"my worker", "x\"y", "evil name=1"};

const char *const kHostComms[] = {"bash", "systemd", "cron", "sshd", "apt-get", "dpkg", "containerd", "dockerd"};
const char *const kHostExes[] = {"/usr/bin/bash",       "/usr/lib/systemd/systemd", "/usr/sbin/cron",
                                 "/usr/sbin/sshd",      "/usr/bin/apt-get",         "/usr/bin/dpkg",
                                 "/usr/bin/containerd", "/usr/bin/dockerd"};
const char *const kHostPaths[] = {"/usr/bin/ls",          "/etc/ld.so.cache",    "/lib/x86_64-linux-gnu/libc.so.6",
                                  "/var/lib/dpkg/status", "/etc/crontab",        "/run/containerd/containerd.sock",
                                  "/var/log/syslog",      "/etc/ssh/sshd_config"};
const char *const kCwds[] = {"/", "/root", "/home/admin", "/var/lib/docker", "/srv/deploy"};

std::string hexOf(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out.push_back("0123456789ABCDEF"[c >> 4]);
        out.push_back("0123456789ABCDEF"[c & 15]);
    }
    return out;
}

// A value as the kernel writes it: hex when it holds a blank, a quote, a
// control byte or a byte above 0x7e; otherwise quoted, or bare when the
// field is one the kernel writes bare.
std::string kernelValue(std::string_view value, bool bare) {
    for (unsigned char c : value)
        if (c <= 0x20 || c == '"' || c >= 0x7f)
            return hexOf(value);
    return bare ? std::string(value) : '"' + std::string(value) + '"';
}

struct Container {
    std::string id;
    bool permissive;
    unsigned weight;  // how busy it is
};

// One event a container causes: what makes two records "the same" for the
// converter within one second.
struct Event {
    unsigned container;
    int kind;  // 0 file, 1 exec, 2 network
    std::string path;
    const char *op;
    bool hexPath;
};

struct Counts {
    uint64_t file = 0, exec = 0, net = 0, dropped = 0, storm = 0;
};

class MixWriter {
public:
    MixWriter(FILE *out, uint64_t seed) : out_(out), rng_(seed) {
        static const unsigned kWeights[] = {40, 25, 15, 10};
        for (unsigned i = 0; i < 36; ++i) {
            char id[65];
            for (int j = 0; j < 64; ++j)
                id[j] = "0123456789abcdef"[rng_.below(16)];
            id[64] = 0;
            containers_.push_back({id, i % 3 == 1, i < 4 ? kWeights[i] : 1 + rng_.below(4)});
            totalWeight_ += containers_.back().weight;
        }
    }

    void write(uint64_t lines) {
        while (written_ < lines) {
            tick();
            const uint64_t left = lines - written_;
            if (stormLeft_ > 0) {
                // A storm: mostly its own lines in a row, now and then a
                // host line between them.
                if (rng_.chance(92)) {
                    stormLine();
                    continue;
                }
                hostEvent(left);
                continue;
            }
            if (rng_.below(1300) == 0)
                startStorm();
            // A host event is three lines on average: outside storms a
            // little over half the lines are the host's, so that storms
            // included, about half are.
            if (rng_.chance(33))
                hostEvent(left);
            else
                containerLine(freshEvent());
        }
    }

    const Counts &counts() const { return counts_; }

private:
    void tick() {
        if (rng_.below(200) == 0) {
            ++second_;
            msec_ = 0;
        }
        msec_ = (msec_ + rng_.below(5)) % 1000;
        ++serial_;
    }

    // "msg=audit(...)" in one of the kernel's two forms.
    const char *stamp() {
        if (rng_.below(5) == 0)
            std::snprintf(stamp_, sizeof stamp_, "%" PRId64 "%03u:%u", second_, msec_, serial_);
        else
            std::snprintf(stamp_, sizeof stamp_, "%" PRId64 ".%03u:%u", second_, msec_, serial_);
        return stamp_;
    }

    void emit(const std::string &line) {
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fputc('\n', out_);
        ++written_;
    }

    unsigned pickContainer() {
        unsigned at = rng_.below(totalWeight_);
        for (unsigned i = 0; i < containers_.size(); ++i) {
            if (at < containers_[i].weight)
                return i;
            at -= containers_[i].weight;
        }
        return 0;
    }

    Event freshEvent() {
        Event e;
        e.container = pickContainer();
        const unsigned kind = rng_.below(100);
        e.hexPath = false;
        if (kind < 55) {
            e.kind = 0;
            e.op = pick(rng_, kFileOps);
            e.hexPath = rng_.below(8) == 0;
            e.path = e.hexPath ? pick(rng_, kHexPaths) : pick(rng_, kFilePaths);
        } else if (kind < 75) {
            e.kind = 1;
            e.op = pick(rng_, kExecOps);
            e.path = pick(rng_, kExecPaths);
        } else {
            e.kind = 2;
            e.op = pick(rng_, kNetOps);
            e.hexPath = rng_.below(10) == 0;
            e.path = e.hexPath ? pick(rng_, kHexProcPaths) : pick(rng_, kProcPaths);
        }
        return e;
    }

    void startStorm() {
        storm_.clear();
        const unsigned events = rng_.below(3) == 0 ? 2 + rng_.below(3) : 1;
        for (unsigned i = 0; i < events; ++i)
            storm_.push_back(freshEvent());
        stormLeft_ = 50 + rng_.below(750);
    }

    void stormLine() {
        --stormLeft_;
        ++counts_.storm;
        // One event in a row, or several taken in turn.
        containerLine(storm_[storm_.size() == 1 ? 0 : rng_.below(static_cast<unsigned>(storm_.size()))]);
    }

    void containerLine(const Event &e) {
        const Container &c = containers_[e.container];
        // The kernel's words, now and then in capitals.
        const char *word =
            c.permissive ? (rng_.below(6) == 0 ? "Detected" : "detect") : (rng_.below(6) == 0 ? "DENIED" : "denied");
        const std::string id = rng_.chance(50) ? c.id : '"' + c.id + '"';
        const std::string comm =
            rng_.below(10) == 0 ? hexOf(pick(rng_, kHexComms)) : '"' + std::string(pick(rng_, kComms)) + '"';
        const unsigned pid = 1000 + rng_.below(30000);
        char head[160];
        std::snprintf(head, sizeof head, " msg=audit(%s): avc:  %s  { %s } for  pid=%u comm=", stamp(), word, e.op,
                      pid);
        std::string line;
        line.reserve(512);
        if (e.kind == 2) {
            ++counts_.net;
            line.append("type=VREX_NETCTL").append(head).append(comm);
            const std::string proc = kernelValue(e.path, rng_.chance(40));
            char conn[256];
            switch (rng_.below(3)) {
            case 0:
                std::snprintf(conn, sizeof conn,
                              " proc_path=%s saddr=172.17.0.%u sport=%u daddr=203.0.113.%u dport=443 proto=tcp",
                              proc.c_str(), 2 + rng_.below(200), 32768 + rng_.below(28000), 1 + rng_.below(250));
                break;
            case 1:
                std::snprintf(conn, sizeof conn,
                              " laddr=10.88.0.%u lport=%u faddr=2001:db8::%x fport=%u protocol=6 proc_path=%s",
                              2 + rng_.below(200), 32768 + rng_.below(28000), 1 + rng_.below(0xffff),
                              1 + rng_.below(9000), proc.c_str());
                break;
            default:
                std::snprintf(conn, sizeof conn,
                              " src=%u dest=%u scontext=system_u:system_r:container_t:s0:c%u,c%u "
                              "tcontext=system_u:object_r:http_port_t:s0 tclass=tcp_socket proc_path=%s",
                              32768 + rng_.below(28000), 80 + rng_.below(2) * 363, rng_.below(1024), rng_.below(1024),
                              proc.c_str());
                break;
            }
            line.append(conn);
        } else {
            ++(e.kind == 0 ? counts_.file : counts_.exec);
            line.append("type=VREX_AVC").append(head).append(comm);
            line.append(" name=").append(kernelValue(e.path, rng_.below(4) == 0));
            char rest[200];
            std::snprintf(rest, sizeof rest,
                          " dev=\"overlay\" ino=%u scontext=system_u:system_r:container_t:s0:c%u,c%u "
                          "tcontext=system_u:object_r:container_file_t:s0 tclass=file permissive=%d",
                          100000 + rng_.below(900000), rng_.below(1024), rng_.below(1024), c.permissive ? 1 : 0);
            line.append(rest);
        }
        line.append(" exe=").append(kernelValue(e.kind == 2 ? e.path : "/usr/bin/bash", false));
        line.append(" container_id=").append(id);
        emit(line);
    }

    // A host's audit event: one to six lines under one serial, or a single
    // login or access record. Never more than `left` lines.
    void hostEvent(uint64_t left) {
        const unsigned kind = rng_.below(100);
        const unsigned program = rng_.below(sizeof kHostComms / sizeof *kHostComms);
        const char *comm = kHostComms[program];
        const unsigned pid = 1000 + rng_.below(30000);
        const char *at = stamp();
        char buf[768];
        if (kind < 55 && left >= 6) {
            // A system call with its companions; an execve brings its
            // arguments. Now and then an administrator searches the audit
            // log, and "container_id=" stands among the arguments.
            const bool exec = rng_.chance(35);
            const bool search = exec && rng_.below(40) == 0;
            std::snprintf(buf, sizeof buf,
                          "type=SYSCALL msg=audit(%s): arch=c000003e syscall=%u success=%s exit=%d a0=ffffff9c "
                          "a1=7ffd%08x a2=%x a3=1b6 items=%u ppid=%u pid=%u auid=%u uid=0 gid=0 euid=0 suid=0 "
                          "fsuid=0 egid=0 sgid=0 fsgid=0 tty=%s ses=%u comm=\"%s\" exe=\"%s\" "
                          "subj=unconfined key=%s",
                          at, exec ? 59 : 257 + rng_.below(3), rng_.chance(80) ? "yes" : "no",
                          rng_.chance(80) ? 3 : -13, static_cast<unsigned>(rng_.next()), rng_.below(0x80000),
                          exec ? 2 : 1, 1 + rng_.below(4000), pid, rng_.chance(70) ? 4294967295u : 1000u,
                          rng_.chance(70) ? "(none)" : "pts0", 1 + rng_.below(40), comm, kHostExes[program],
                          exec ? "\"exec\"" : "(null)");
            emit(buf);
            if (exec) {
                if (search)
                    std::snprintf(buf, sizeof buf,
                                  "type=EXECVE msg=audit(%s): argc=4 a0=\"grep\" a1=\"-c\" a2=\"container_id=\" "
                                  "a3=\"/var/log/vrex_audit.log\"",
                                  at);
                else if (rng_.chance(30))
                    std::snprintf(buf, sizeof buf, "type=EXECVE msg=audit(%s): argc=3 a0=\"%s\" a1=%s a2=\"-y\"", at,
                                  comm, hexOf("--name=with spaces, \"quotes\"").c_str());
                else
                    std::snprintf(buf, sizeof buf, "type=EXECVE msg=audit(%s): argc=2 a0=\"%s\" a1=\"--quiet\"", at,
                                  comm);
                emit(buf);
            }
            std::snprintf(buf, sizeof buf, "type=CWD msg=audit(%s): cwd=\"%s\"", at, pick(rng_, kCwds));
            emit(buf);
            const unsigned items = exec ? 2 : 1;
            for (unsigned i = 0; i < items; ++i) {
                std::snprintf(buf, sizeof buf,
                              "type=PATH msg=audit(%s): item=%u name=\"%s\" inode=%u dev=fd:01 mode=0100644 ouid=0 "
                              "ogid=0 rdev=00:00 obj=system_u:object_r:etc_t:s0 nametype=NORMAL cap_fp=0 cap_fi=0 "
                              "cap_fe=0 cap_fver=0",
                              at, i, pick(rng_, kHostPaths), 100000 + rng_.below(900000));
                emit(buf);
            }
            std::snprintf(buf, sizeof buf, "type=PROCTITLE msg=audit(%s): proctitle=%s", at,
                          hexOf(std::string(comm) + '\0' + "-c" + '\0' + "run-parts /etc/cron.hourly").c_str());
            emit(buf);
        } else if (kind < 92) {
            static const char *const kUser[] = {"USER_AUTH", "USER_ACCT", "CRED_ACQ",   "LOGIN",   "USER_START",
                                                "USER_END",  "CRED_DISP", "USER_LOGIN", "USER_CMD"};
            const char *type = pick(rng_, kUser);
            if (std::strcmp(type, "USER_CMD") == 0)
                std::snprintf(buf, sizeof buf,
                              "type=USER_CMD msg=audit(%s): pid=%u uid=1000 auid=1000 ses=%u subj=unconfined "
                              "msg='cwd=\"/home/admin\" cmd=%s exe=\"/usr/bin/sudo\" terminal=pts/0 res=success'",
                              at, pid, 1 + rng_.below(40), hexOf("docker logs --tail 50 web").c_str());
            else if (std::strcmp(type, "LOGIN") == 0)
                std::snprintf(buf, sizeof buf,
                              "type=LOGIN msg=audit(%s): pid=%u uid=0 subj=unconfined old-auid=4294967295 auid=1000 "
                              "tty=(none) old-ses=4294967295 ses=%u res=1",
                              at, pid, 1 + rng_.below(40));
            else
                std::snprintf(buf, sizeof buf,
                              "type=%s msg=audit(%s): pid=%u uid=0 auid=%u ses=%u subj=unconfined "
                              "msg='op=PAM:%s grantors=pam_permit,pam_unix acct=\"%s\" exe=\"/usr/sbin/sshd\" "
                              "hostname=198.51.100.%u addr=198.51.100.%u terminal=ssh res=%s'",
                              type, at, pid, rng_.chance(50) ? 1000u : 4294967295u, 1 + rng_.below(40),
                              rng_.chance(50) ? "session_open" : "authentication", rng_.chance(80) ? "admin" : "root",
                              1 + rng_.below(250), 1 + rng_.below(250), rng_.chance(90) ? "success" : "failed");
            emit(buf);
        } else if (kind < 98) {
            // A host process refused: an access record without a container.
            std::snprintf(buf, sizeof buf,
                          "type=VREX_AVC msg=audit(%s): avc:  denied  { write } for  pid=%u comm=\"%s\" "
                          "name=\"/etc/shadow\" dev=\"vda1\" ino=%u scontext=system_u:system_r:sshd_t:s0 "
                          "tcontext=system_u:object_r:shadow_t:s0 tclass=file permissive=0",
                          at, pid, comm, 100000 + rng_.below(900000));
            emit(buf);
        } else {
            // A container record the converter reads and drops: an
            // operation that is no control's, or a status word it does not
            // know.
            const Container &c = containers_[pickContainer()];
            ++counts_.dropped;
            const bool badWord = rng_.chance(30);
            std::snprintf(buf, sizeof buf,
                          "type=VREX_AVC msg=audit(%s): avc:  %s  { %s } for  pid=%u comm=\"cat\" name=\"%s\" "
                          "dev=\"overlay\" ino=%u tclass=file permissive=%d container_id=%s",
                          at, badWord ? "granted" : (c.permissive ? "detect" : "denied"),
                          badWord ? "write" : (rng_.chance(50) ? "open" : "read"), pid, pick(rng_, kFilePaths),
                          100000 + rng_.below(900000), c.permissive ? 1 : 0, c.id.c_str());
            emit(buf);
        }
    }

    FILE *out_;
    Rng rng_;
    std::vector<Container> containers_;
    unsigned totalWeight_ = 0;
    std::vector<Event> storm_;
    uint64_t stormLeft_ = 0;
    uint64_t written_ = 0;
    int64_t second_ = 1796638780;
    unsigned msec_ = 0, serial_ = 7000;
    char stamp_[48];
    Counts counts_;
};

}  // namespace

int main(int argc, char **argv) {
    const char *path = nullptr;
    uint64_t lines = 2000000, seed = 1;
    bool haveLines = false, bad = false;
    auto number = [&bad](const char *text) {
        char *end = nullptr;
        const uint64_t value = std::strtoull(text, &end, 10);
        bad = bad || *text == '\0' || *end != '\0';
        return value;
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            seed = number(argv[++i]);
        else if (!path)
            path = argv[i];
        else if (!haveLines)
            lines = number(argv[i]), haveLines = true;
        else
            bad = true;
    }
    if (!path || bad) {
        std::fprintf(stderr, "usage: vrex-bench-mixgen OUTPUT [LINES] [--seed N]\n");
        return 2;
    }
    FILE *out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        return 1;
    }
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    MixWriter mix(out, seed);
    mix.write(lines);
    if (std::fclose(out) != 0) {
        std::perror(path);
        return 1;
    }
    const Counts &c = mix.counts();
    const uint64_t container = c.file + c.exec + c.net;
    std::fprintf(stderr,
                 "%" PRIu64 " lines (seed %" PRIu64 "): %" PRIu64 " container records (file %" PRIu64 ", exec %" PRIu64
                 ", network %" PRIu64 "; %" PRIu64 " of them in storms), %" PRIu64
                 " container records dropped by the converter, %" PRIu64 " host records\n",
                 lines, seed, container, c.file, c.exec, c.net, c.storm, c.dropped, lines - container - c.dropped);
    return 0;
}
