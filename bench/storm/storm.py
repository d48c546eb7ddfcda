#!/usr/bin/env python3
"""The storm benchmark's runs (see run.sh, which starts it in the sandbox).

  storm.py DAEMON AUDIT_DATA ROUNDS SCRATCH

For each contender: empty logs, the contender started and ready, then the
whole of AUDIT_DATA appended to /var/log/vrex_audit.log in 1 MiB writes.
Timed from the first write until the contender's output holds every event
(its size is known beforehand); CPU is the contender's user and system time
over the same span, read from /proc.
"""
import os
import signal
import statistics
import subprocess
import sys
import time

AUDIT = "/var/log/vrex_audit.log"
EVENTS = "/var/log/zorva_container.log"
POSITION = "/var/lib/vrex-log-converter/position"
KEPT = "/var/log/container-audit.log"
TIMEOUT = 600.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def fresh_logs():
    for path in (AUDIT, EVENTS, KEPT, POSITION, "/var/log/vrex-log-converter.log"):
        if os.path.exists(path):
            os.unlink(path)
    os.makedirs(os.path.dirname(POSITION), exist_ok=True)
    open(AUDIT, "w").close()


def storm(proc, data, output, want):
    """Appends the data, waits until output holds want bytes; (seconds, cpu)."""
    cpu0 = cpu_seconds(proc.pid)
    t0 = time.monotonic()
    fd = os.open(AUDIT, os.O_WRONLY | os.O_APPEND)
    with open(data, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            view = memoryview(chunk)
            while view:
                view = view[os.write(fd, view):]
    os.close(fd)
    while size(output) < want:
        if proc.poll() is not None:
            sys.exit(f"storm: the contender exited ({proc.returncode}) with {size(output)} of {want} bytes written")
        if time.monotonic() - t0 > TIMEOUT:
            sys.exit(f"storm: {size(output)} of {want} bytes written after {TIMEOUT:.0f} s")
        time.sleep(0.002)
    seconds = time.monotonic() - t0
    cpu = cpu_seconds(proc.pid) - cpu0
    if size(output) != want:
        sys.exit(f"storm: {output} holds {size(output)} bytes, {want} expected")
    return seconds, cpu


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_daemon(daemon, data, want):
    fresh_logs()
    proc = subprocess.Popen([daemon], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists("/var/log/vrex-log-converter.log") or \
            f"Daemon started (pid {proc.pid})" not in open("/var/log/vrex-log-converter.log", errors="replace").read():
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit("storm: the daemon did not start")
        time.sleep(0.01)
    try:
        return storm(proc, data, EVENTS, want)
    finally:
        stop(proc)


def run_rsyslog(scratch, data, want):
    fresh_logs()
    work = os.path.join(scratch, "rsyslog-work")
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    conf = os.path.join(scratch, "rsyslog-storm.conf")
    pidfile = os.path.join(scratch, "rsyslog-storm.pid")
    with open(conf, "w") as f:
        f.write(f'''global(workDirectory="{work}" maxMessageSize="64k")
module(load="imfile" mode="inotify")
input(type="imfile" File="{AUDIT}" Tag="audit:" ruleset="containers" freshStartTail="off")
template(name="line" type="string" string="%msg%\\n")
ruleset(name="containers") {{
    if ($msg contains "container_id=") then {{
        action(type="omfile" file="{KEPT}" template="line")
    }}
}}
''')
    if os.path.exists(pidfile):
        os.unlink(pidfile)
    proc = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i", pidfile],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(pidfile):
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit("storm: rsyslogd did not start")
        time.sleep(0.01)
    time.sleep(0.2)  # its inputs start after the pid file is written
    try:
        return storm(proc, data, KEPT, want)
    finally:
        stop(proc)


def main():
    daemon, data, rounds, scratch = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    # What each contender must end up writing: the converter's own batch
    # conversion of the same records, and the lines holding "container_id=".
    expected_events = os.path.join(scratch, "expected.events")
    subprocess.run([daemon, "--convert", data, "--output", expected_events], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    want_daemon = size(expected_events)
    with open(expected_events, "rb") as f:
        events = sum(1 for _ in f)
    os.unlink(expected_events)
    want_rsyslog = 0
    kept = 0
    records = 0
    with open(data, "rb") as f:
        for line in f:
            records += 1
            if b"container_id=" in line:
                want_rsyslog += len(line)
                kept += 1
    print(f"storm: {records} audit records ({size(data) / 1048576:.0f} MiB) appended at once; "
          f"the daemon writes {events} events, rsyslog keeps {kept} lines")

    results = {"vrex-log-converter": [], "rsyslog imfile + filter": []}
    for r in range(rounds):
        order = ["vrex-log-converter", "rsyslog imfile + filter"]
        if r % 2:
            order.reverse()
        for name in order:
            if name == "vrex-log-converter":
                seconds, cpu = run_daemon(daemon, data, want_daemon)
            else:
                seconds, cpu = run_rsyslog(scratch, data, want_rsyslog)
            results[name].append((seconds, cpu))
            print(f"  round {r + 1}: {name:24} last event after {seconds:7.3f} s, {cpu:7.2f} CPU s", flush=True)

    print()
    med = {}
    for name, runs in results.items():
        t = statistics.median(s for s, _ in runs)
        c = statistics.median(c for _, c in runs)
        med[name] = (t, c)
        per_million = c / (records / 1e6)
        print(f"{name:24} median: last event after {t:.3f} s, {c:.2f} CPU s ({per_million:.2f} CPU s per million records)")
    d, s = med["vrex-log-converter"], med["rsyslog imfile + filter"]
    print(f"daemon / rsyslog: time {d[0] / s[0]:.2f}x, CPU {d[1] / s[1]:.2f}x (goal: both below 1)")


if __name__ == "__main__":
    main()
