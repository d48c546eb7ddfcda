// Writes a realistic kernel audit log for the converter benchmark: about half
// container records (access and network, denied and detected, quoted and bare
// fields), the rest the usual companions of an audit trail; the clock moves on
// one second every couple of hundred lines, and bursts repeat one container's
// denial of one path many times within a second, as in an attack.
//
// With --host, the log of a busy host instead: half the lines the host's
// own records (SYSCALL with all its fields, PATH, CWD, PROCTITLE, host
// VREX_AVC), the container records in every form the kernel writes them
// (quoted, bare and hex-encoded names, quoted and bare container_id, times
// in seconds.milliseconds and in milliseconds, denied, detect and upper-case
// status words, both spellings of a connection's addresses), and about one
// container record in ten a new event, the rest repeats within its second.
//
//   vrex-bench-auditgen OUTPUT [LINES] [--host]     (default 4000000 lines)
#include "xorshift.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Rng = XorShift;

// Fifteen entries; busyHost's PATH records index this table with below(15), so that count has to
// change along with the list.
const char *kPaths[] = {"/etc/passwd",
                        "/etc/shadow",
                        "/etc/hosts",
                        "/usr/bin/curl",
                        "/tmp/payload.sh",
                        "/var/lib/app/db.sqlite",
                        "/root/.ssh/authorized_keys",
                        "/usr/lib/x86_64-linux-gnu/libc.so.6",
                        "/opt/service/config.yaml",
                        "/proc/sys/kernel/core_pattern",
                        "/srv/www/index.html",
                        "/var/run/docker.sock",
                        "/home/app/.bashrc",
                        "/usr/local/bin/agent",
                        "/data/export.csv"};
// Five entries: busyHost reaches them with key.path % 5, and the plain log with below(5).
const char *kProcs[] = {"/usr/bin/curl", "/usr/bin/wget", "/usr/sbin/nginx", "/usr/bin/python3.11", "/bin/nc"};
// Ten entries, indexed directly by EventKey::op, which is drawn with below(10); "read write" holds
// a blank and is written inside the braces as it stands.
const char *kAccessOps[] = {"write",    "execute", "open",       "unlink",  "rename",
                            "truncate", "setattr", "read write", "execmod", "interpret"};
// Four entries: busyHost reaches them with key.op % 4, so one drawn op index serves both record
// kinds.
const char *kNetOps[] = {"connect", "bind", "sendmsg", "listen"};
// Six entries, always drawn with below(6).
const char *kComms[] = {"bash", "sh", "python3", "nginx", "java", "node"};

// Each id is 64 lower-case hex digits and costs 64 draws, so the count asked for shifts every
// number the caller draws afterwards.
std::vector<std::string> containerIds(Rng &rng, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        char id[65];
        for (int j = 0; j < 64; ++j)
            id[j] = "0123456789abcdef"[rng.below(16)];
        id[64] = 0;
        ids.emplace_back(id);
    }
    return ids;
}

// The kernel's writing of a value with blanks or unusual bytes: bare hex.
std::string hexOf(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        out.push_back("0123456789ABCDEF"[c >> 4]);
        out.push_back("0123456789ABCDEF"[c & 15]);
    }
    return out;
}

// A value as the kernel writes it: quoted, or bare hex when it holds a
// blank, or bare.
std::string written(const std::string &value, bool quoted) {
    // Only a blank sends a value to hex, so the three busyHost paths with blanks always come out
    // hex whatever the quoted flag says.
    if (value.find(' ') != std::string::npos)
        return hexOf(value);
    return quoted ? '"' + value + '"' : value;
}

// What makes an event: the same five within one second are a repeat.
struct EventKey {
    unsigned id, path, op;
    bool net, detect;
};

// The fixed seed makes its own sequence, so this log's 40 container ids differ from the plain
// log's 24.
int busyHost(FILE *out, uint64_t lines) {
    Rng rng(0x2545f4914f6cdd1dULL);
    const std::vector<std::string> ids = containerIds(rng, 40);
    std::vector<std::string> paths(std::begin(kPaths), std::end(kPaths));
    // These added paths hold blanks, so written() turns them into hex.
    paths.push_back("/srv/www/My Documents/report 2026.pdf");
    paths.push_back("/tmp/.X11-unix/..  /run me");
    paths.push_back("/home/app/notes (draft).txt");
    // 15 table paths plus 3 added: 18.
    const unsigned nPaths = static_cast<unsigned>(paths.size());
    // The index is 1 for a detect key, plus 2 one time in three; a detect key with the extra 2
    // gives index 3, "Detect".
    const char *statusWords[] = {"denied", "detect", "DENIED", "Detect"};
    const char *syscallNames[] = {"openat", "execve", "connect", "unlinkat", "renameat2"};
    // A fixed starting second and serial make the output the same on every run.
    int64_t second = 1796638780;
    unsigned msec = 0, serial = 5000;
    // Events already made in the current second; repeats are drawn only from here.
    std::vector<EventKey> thisSecond;

    for (uint64_t n = 0; n < lines; ++n) {
        // About one line in 200 starts a new second; the list is emptied then, so a repeat never
        // crosses into another second.
        if (rng.below(200) == 0) {
            ++second;
            msec = 0;
            thisSecond.clear();
        }
        // Moving on 0 to 4 per line and wrapping at 1000 keeps the milliseconds to three digits
        // for %03u.
        msec = (msec + rng.below(5)) % 1000;
        ++serial;
        // Second 1796638780 and msec 7 give "1796638780007:5001" in this form and
        // "1796638780.007:5001" in the other.
        const bool millis = rng.below(4) == 0;  // 13-digit time, no fraction
        char stamp[48];
        if (millis)
            std::snprintf(stamp, sizeof stamp, "%" PRId64 "%03u:%u", second, msec, serial);
        else
            std::snprintf(stamp, sizeof stamp, "%" PRId64 ".%03u:%u", second, msec, serial);
        // Shares of 100: 50 container records, 28 SYSCALL, 10 PATH, 5 CWD, 4 PROCTITLE, 3 host
        // VREX_AVC.
        const unsigned kind = rng.below(100);
        if (kind < 50) {
            // A new key is added when the second has none, and otherwise one time in ten; the
            // record then takes any key of this second, so even a fresh one may not be the one
            // written.
            if (thisSecond.empty() || rng.below(10) == 0) {
                EventKey key{rng.below(static_cast<unsigned>(ids.size())), rng.below(nPaths), rng.below(10),
                             rng.below(4) == 0, rng.below(4) == 0};
                thisSecond.push_back(key);
            }
            const EventKey &key = thisSecond[rng.below(static_cast<unsigned>(thisSecond.size()))];
            const std::string &id = ids[key.id];
            // Only the status word's case varies between repeats; whether it is denied or detect
            // comes from the key.
            const char *word = statusWords[(key.detect ? 1 : 0) + (rng.below(3) == 0 ? 2 : 0)];
            const bool quoteId = rng.below(2) == 0;
            const std::string idField = quoteId ? '"' + id + '"' : id;
            // Network records put a kProcs path in proc_path; these hold no blank, so they are
            // quoted two times in three and otherwise bare.
            const std::string path = written(key.net ? kProcs[key.path % 5] : paths[key.path], rng.below(3) != 0);
            const unsigned pid = 1000 + rng.below(30000);
            // The two spellings of a connection's addresses come half and half.
            if (key.net) {
                const char *op = kNetOps[key.op % 4];
                if (rng.below(2) == 0)
                    std::fprintf(out,
                                 "type=VREX_NETCTL msg=audit(%s): avc:  %s  { %s } for  pid=%u comm=\"%s\" "
                                 "proc_path=%s saddr=172.17.0.%u sport=%u daddr=203.0.113.%u dport=443 proto=tcp "
                                 "container_id=%s\n",
                                 stamp, word, op, pid, kComms[rng.below(6)], path.c_str(), 2 + rng.below(200),
                                 32768 + rng.below(28000), 1 + rng.below(250), idField.c_str());
                else
                    std::fprintf(out,
                                 "type=VREX_NETCTL msg=audit(%s): avc:  %s  { %s } for  pid=%u comm=\"%s\" "
                                 "laddr=10.88.0.%u lport=%u faddr=2001:db8::%x fport=%u protocol=6 "
                                 "scontext=system_u:system_r:container_t:s0:c%u,c%u "
                                 "tcontext=system_u:object_r:unreserved_port_t:s0 tclass=tcp_socket "
                                 "proc_path=%s container_id=%s\n",
                                 stamp, word, op, pid, kComms[rng.below(6)], 2 + rng.below(200),
                                 32768 + rng.below(28000), 1 + rng.below(0xffff), 1 + rng.below(9000), rng.below(1024),
                                 rng.below(1024), path.c_str(), idField.c_str());
            } else {
                // permissive follows the key's detect flag, not the case of the word written.
                std::fprintf(out,
                             "type=VREX_AVC msg=audit(%s): avc:  %s  { %s } for  pid=%u comm=\"%s\" "
                             "name=%s dev=\"overlay\" ino=%u scontext=system_u:system_r:container_t:s0:c%u,c%u "
                             "tcontext=system_u:object_r:container_file_t:s0 tclass=file permissive=%d "
                             "container_id=%s\n",
                             stamp, word, kAccessOps[key.op], pid, kComms[rng.below(6)], path.c_str(),
                             100000 + rng.below(900000), rng.below(1024), rng.below(1024), key.detect ? 1 : 0,
                             idField.c_str());
            }
        } else if (kind < 78) {
            // success and exit come from separate draws, so "yes" can stand beside -13.
            std::fprintf(out,
                         "type=SYSCALL msg=audit(%s): arch=c000003e syscall=%u syscall_name=%s success=%s exit=%d "
                         "a0=ffffff9c a1=7ffd%08x a2=%x a3=1b6 items=%u ppid=%u pid=%u auid=%u uid=%u gid=%u "
                         "euid=%u suid=%u fsuid=%u egid=%u sgid=%u fsgid=%u tty=%s ses=%u comm=\"%s\" "
                         "exe=\"/usr/bin/%s\" subj=unconfined key=\"access\"\n",
                         stamp, 257 + rng.below(60), syscallNames[rng.below(5)], rng.below(3) ? "yes" : "no",
                         rng.below(3) ? 3 : -13, static_cast<unsigned>(rng.next()), rng.below(0x80000),
                         1 + rng.below(2), 1 + rng.below(4000), 1000 + rng.below(30000), 1000 + rng.below(3),
                         1000 + rng.below(3), 1000 + rng.below(3), 1000 + rng.below(3), 1000 + rng.below(3),
                         1000 + rng.below(3), 1000 + rng.below(3), 1000 + rng.below(3), 1000 + rng.below(3),
                         rng.below(4) ? "pts0" : "(none)", 1 + rng.below(40), kComms[rng.below(6)],
                         kComms[rng.below(6)]);
        } else if (kind < 88) {
            std::fprintf(out,
                         "type=PATH msg=audit(%s): item=%u name=\"%s\" inode=%u dev=fd:01 mode=0100644 ouid=0 ogid=0 "
                         "rdev=00:00 obj=system_u:object_r:etc_t:s0 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 "
                         "cap_fver=0\n",
                         stamp, rng.below(2), kPaths[rng.below(15)], 100000 + rng.below(900000));
        } else if (kind < 93) {
            // Only the user number varies, 0 to 49.
            std::fprintf(out, "type=CWD msg=audit(%s): cwd=\"/home/user%u\"\n", stamp, rng.below(50));
        } else if (kind < 97) {
            // A fixed hex prefix followed by eight random hex digits.
            std::fprintf(out, "type=PROCTITLE msg=audit(%s): proctitle=2F7573722F62696E2F707974686F6E33002D6D00%08x\n",
                         stamp, static_cast<unsigned>(rng.next()));
        } else {
            // A host process: scontext is sshd_t and there is no container_id.
            std::fprintf(out,
                         "type=VREX_AVC msg=audit(%s): avc:  denied  { write } for  pid=%u comm=\"sshd\" "
                         "name=\"/etc/shadow\" dev=\"vda1\" ino=%u scontext=system_u:system_r:sshd_t:s0 "
                         "tcontext=system_u:object_r:shadow_t:s0 tclass=file permissive=0\n",
                         stamp, 1000 + rng.below(30000), 100000 + rng.below(900000));
        }
    }
    // Always 0, and main ignores it.
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool host = false;
    // --host is taken only as the last argument; dropping it from argc leaves the LINES position
    // test below unchanged: "out.log --host" counts as argc 2.
    if (argc > 1 && std::string(argv[argc - 1]) == "--host") {
        host = true;
        --argc;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT [LINES] [--host]\n", argv[0]);
        return 2;
    }
    // strtoull reads a LINES that isn't a number as 0, which writes an empty file.
    uint64_t lines = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4000000;
    FILE *out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    // One MiB of full buffering; the buffer is static so it stays valid until fclose and isn't put
    // on the stack.
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);

    if (host) {
        busyHost(out, lines);
        // Buffered write errors can first show at close, so its result decides the exit status.
        if (std::fclose(out) != 0) {
            std::perror(argv[1]);
            return 1;
        }
        return 0;
    }
    // The default state is used, so the plain log is the same on every run.
    Rng rng;
    const std::vector<std::string> ids = containerIds(rng, 24);
    // 15, from the table's size.
    const unsigned nPaths = sizeof kPaths / sizeof *kPaths;
    int64_t second = 1796638780;
    unsigned msec = 0, serial = 1000;
    // The burst's container, its path and the number of burst records still to write.
    unsigned burstId = 0, burstPath = 0, burstLeft = 0;

    for (uint64_t n = 0; n < lines; ++n) {
        // Unlike busyHost, nothing here remembers events per second, so a burst may run on across
        // a second change.
        if (rng.below(200) == 0) {
            ++second;
            msec = 0;
        }
        msec = (msec + rng.below(5)) % 1000;
        ++serial;
        unsigned kind = rng.below(100);
        if (kind < 50) {
            // A container record; most of them part of a burst.
            if (burstLeft == 0 && rng.below(4) == 0) {
                burstId = rng.below(static_cast<unsigned>(ids.size()));
                burstPath = rng.below(nPaths);
                burstLeft = 20 + rng.below(200);
            }
            bool burst = burstLeft > 0;
            if (burst)
                --burstLeft;
            // Burst records keep one container; the others draw one.
            const std::string &id = ids[burst ? burstId : rng.below(static_cast<unsigned>(ids.size()))];
            // One record in five is detect.
            const char *word = rng.below(5) == 0 ? "detect" : "denied";
            bool quoted = rng.below(3) != 0;
            // Network records come only outside bursts, one in four of those; every burst record
            // is a file record.
            if (!burst && rng.below(4) == 0) {
                const char *proc = kProcs[rng.below(5)];
                std::fprintf(out,
                             "type=VREX_NETCTL msg=audit(%" PRId64
                             ".%03u:%u): avc:  %s  { %s } for  pid=%u comm=\"%s\" "
                             "proc_path=%s%s%s saddr=172.17.0.%u sport=%u daddr=203.0.113.%u dport=443 proto=tcp "
                             "container_id=%s\n",
                             second, msec, serial, word, kNetOps[rng.below(4)], 1000 + rng.below(30000),
                             kComms[rng.below(6)], quoted ? "\"" : "", proc, quoted ? "\"" : "", 2 + rng.below(200),
                             32768 + rng.below(28000), 1 + rng.below(250), id.c_str());
            } else {
                // A burst always repeats one path with the op "write".
                const char *path = kPaths[burst ? burstPath : rng.below(nPaths)];
                const char *op = burst ? "write" : kAccessOps[rng.below(10)];
                // The permissive flag is worked out from the word: "detect" has 'e' and 't' at [1]
                // and [2] and gives 1, while "denied" has 'e' and 'n' and gives 0.
                std::fprintf(out,
                             "type=VREX_AVC msg=audit(%" PRId64 ".%03u:%u): avc:  %s  { %s } for  pid=%u comm=\"%s\" "
                             "name=%s%s%s dev=\"overlay\" ino=%u scontext=system_u:system_r:container_t:s0:c%u,c%u "
                             "tcontext=system_u:object_r:etc_t:s0 tclass=file permissive=%d container_id=%s\n",
                             second, msec, serial, word, op, 1000 + rng.below(30000), kComms[rng.below(6)],
                             quoted ? "\"" : "", path, quoted ? "\"" : "", 100000 + rng.below(900000), rng.below(1024),
                             rng.below(1024), word[1] == 'e' && word[2] == 't', id.c_str());
            }
        } else if (kind < 70) {
            // 20 in 100 lines, always refused, with syscall 257 to 259.
            std::fprintf(out,
                         "type=SYSCALL msg=audit(%" PRId64 ".%03u:%u): arch=c000003e syscall=%u success=no exit=-13 "
                         "a0=ffffff9c a1=7ffd%08x a2=241 a3=1b6 items=1 ppid=%u pid=%u auid=4294967295 uid=0 gid=0 "
                         "euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=(none) ses=4294967295 comm=\"%s\" "
                         "exe=\"/usr/bin/bash\" subj=unconfined key=(null)\n",
                         second, msec, serial, 257 + rng.below(3), static_cast<unsigned>(rng.next()),
                         1 + rng.below(4000), 1000 + rng.below(30000), kComms[rng.below(6)]);
        } else if (kind < 80) {
            // 10 in 100 lines: the same fixed prefix plus eight random hex digits.
            std::fprintf(out, "type=PROCTITLE msg=audit(%" PRId64 ".%03u:%u): proctitle=2F62696E2F62617368002D63%08x\n",
                         second, msec, serial, static_cast<unsigned>(rng.next()));
        } else if (kind < 88) {
            // 8 in 100 lines, item 0 only.
            std::fprintf(out,
                         "type=PATH msg=audit(%" PRId64 ".%03u:%u): item=0 name=\"%s\" inode=%u dev=fd:01 mode=0100644 "
                         "ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0\n",
                         second, msec, serial, kPaths[rng.below(nPaths)], 100000 + rng.below(900000));
        } else if (kind < 94) {
            // A host process: no container_id.
            std::fprintf(out,
                         "type=VREX_AVC msg=audit(%" PRId64 ".%03u:%u): avc:  denied  { write } for  pid=%u "
                         "comm=\"sshd\" name=\"/etc/shadow\" dev=\"vda1\" ino=%u tclass=file permissive=0\n",
                         second, msec, serial, 1000 + rng.below(30000), 100000 + rng.below(900000));
        } else {
            // The remaining 6 in 100 lines, always the same directory.
            std::fprintf(out, "type=CWD msg=audit(%" PRId64 ".%03u:%u): cwd=\"/var/lib/app\"\n", second, msec, serial);
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
