#!/usr/bin/env python3
"""Audit records for the shipper test, and the final count of what arrived.

  shipper_check.py make DIR PARTS RECORDS
      writes DIR/part1.audit ... DIR/partPARTS.audit: RECORDS container
      records in all (each with a companion record that is no event), two of
      them the longest event the daemon writes (a 4,096-byte path and a
      4,096-byte container id, every byte escaped), and DIR/expected.count.
  shipper_check.py final VARIANT DAEMON RECEIVED RECORDS KILLS EVENT_LOG...
      compares the collector's file RECEIVED with the daemon's JSON event log
      (its rotated copies first) record by record, runs "DAEMON --verify" on
      RECEIVED, and prints the counts and a "figures" line. Fails when the
      daemon's log is not RECORDS events numbered 1, 2, 3... once each, when
      the collector holds a line the daemon never wrote (a line cut in two),
      when the verifier reports anything but gaps, records out of order and
      repeats, when its gaps do not count the records missing from RECEIVED
      or its repeats are not the duplicates, and, for the VARIANT "relp",
      when any record is missing or out of order.
"""
import collections
import gzip
import os
import re
import subprocess
import sys

IDS = [("%02x" % (17 * i + 3)) * 32 for i in range(8)]


def make(out, parts, records):
    os.makedirs(out, exist_ok=True)
    second = 1796638780
    per_part = -(-records // parts)
    long_at = {records // 4, 3 * records // 4}
    lines = [[] for _ in range(parts)]
    for n in range(records):
        if n % 150 == 0:
            second += 1
        stamp = f"{second}.{n % 1000:03d}:{20000 + n}"
        part = lines[n // per_part]
        if n in long_at:
            # The longest event line: a hex-written path of 4,096 commas and
            # a 4,096-byte id of bytes that are not UTF-8, each escaped as
            # four bytes (about 32 KiB in all).
            name = (b"," * 4096).hex().upper().encode()
            part.append(b"type=VREX_AVC msg=audit(" + stamp.encode() + b"): avc:  denied  { write } for  pid=77 "
                        b'comm="sh" name=' + name + b" tclass=file container_id=" + b"\xff" * 4096)
        elif n % 5 == 4:
            part.append(f"type=VREX_NETCTL msg=audit({stamp}): avc:  detect  {{ connect }} for  pid={1000 + n % 700} "
                        f"proc_path=\"/usr/bin/curl-{n}\" daddr=203.0.113.{n % 250} "
                        f"container_id={IDS[n % len(IDS)]}".encode())
        else:
            verb = "denied" if n % 3 else "detect"
            part.append(f"type=VREX_AVC msg=audit({stamp}): avc:  {verb}  {{ write }} for  pid={1000 + n % 700} "
                        f"comm=\"app\" name=\"/srv/data/file-{n}\" dev=\"overlay\" ino={n} tclass=file "
                        f"container_id={IDS[n % len(IDS)]}".encode())
        part.append(f"type=SYSCALL msg=audit({stamp}): arch=c000003e syscall=257 success=no exit=-13 "
                    f"comm=\"app\" exe=\"/usr/bin/app\"".encode())
    for i, part in enumerate(lines, 1):
        with open(os.path.join(out, f"part{i}.audit"), "wb") as f:
            f.write(b"\n".join(part) + b"\n")
    with open(os.path.join(out, "expected.count"), "w") as f:
        f.write(f"{records}\n")


def read_lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        return f.read().splitlines()


RECORD = re.compile(rb'^\{"record":"(event|repeats|seal)","seq":([0-9]+),')
# The verifier's reports of a jump in seq: records missing, records that
# come later (out of order), or some of each.
GAP = re.compile(r': seq jumps from [0-9]+ to [0-9]+: ([0-9]+) records? missing')
LATER = re.compile(r': seq jumps from [0-9]+ to [0-9]+ and the ([0-9]+ )?records? in between comes? later')
SOME_LATER = re.compile(r': seq jumps from [0-9]+ to [0-9]+: ([0-9]+) of the [0-9]+ records in between come later '
                        r'\(out of order, lines moved\), ([0-9]+) missing')
REPEAT = re.compile(r': seq ([0-9]+) after seq [0-9]+: a record repeated')
UNSEALED = re.compile(r': the [0-9]+ records from seq [0-9]+ on are not sealed')
# A record received twice, byte for byte, near its first copy: counted once
# in the summary.
TWICE = re.compile(r'^summary: .*, ([0-9]+) arrived twice;')
# Past 20 findings of one kind in a file the verifier counts the rest.
MORE_REPEATS = re.compile(r': \.\.\. and ([0-9]+) more of this kind \(a record repeated')


def seq_of(line):
    m = RECORD.match(line)
    return int(m.group(2)) if m else None


def verify(daemon, received):
    """What the verifier says of the collector's file: the records its gaps
    count as missing, the records it counts as coming later (reordered), the
    seqs it reports as repeats (those past its limit as None, and those that
    arrived twice, counted in the summary, as None too), and any other
    report."""
    run = subprocess.run([daemon, "--verify", received], capture_output=True, text=True, errors="replace")
    missing, later, repeated, other = 0, 0, [], []
    for line in run.stdout.splitlines():
        if line.startswith("summary:"):
            twice = TWICE.search(line)
            repeated += [None] * int(twice.group(1) if twice else 0)
            continue
        if UNSEALED.search(line):
            continue
        gap, moved, some, repeat = GAP.search(line), LATER.search(line), SOME_LATER.search(line), REPEAT.search(line)
        if gap:
            missing += int(gap.group(1))
        elif moved:
            later += int(moved.group(1) or 1)
        elif some:
            later += int(some.group(1))
            missing += int(some.group(2))
        elif repeat:
            repeated.append(int(repeat.group(1)))
        elif MORE_REPEATS.search(line):
            repeated += [None] * int(MORE_REPEATS.search(line).group(1))
        else:
            other.append(line)
    if run.returncode not in (0, 1, 3):
        other.append(f"exit status {run.returncode}: {run.stderr.strip()}")
    return missing, later, repeated, other


def final(variant, daemon, received_path, records, kills, logs):
    written = []
    for path in logs:
        if os.path.exists(path):
            written += read_lines(path)
    received = read_lines(received_path)
    errors = []

    seqs = [seq_of(line) for line in written]
    events = sum(1 for line in written if line.startswith(b'{"record":"event"'))
    if events != records or seqs != list(range(1, len(written) + 1)):
        errors.append(f"the daemon wrote {len(written)} lines ({events} events), not {records} events "
                      f"numbered 1, 2, 3... once each")
    have = collections.Counter(received)
    written_set = set(written)
    lost = [line for line in written if have[line] == 0]
    lost_seqs = {seq_of(line) for line in lost}
    foreign = [line for line in have if line not in written_set]
    duplicates = len(received) - len(have)
    longest = max((len(line) for line in received), default=0)
    missing, later, repeated, other = verify(daemon, received_path)

    print(f"{variant}: {len(written)} records written by the daemon ({events} events), {len(received)} lines "
          f"received by the collector ({len(have)} distinct), {len(lost)} lost, {duplicates} duplicates; "
          f"--verify: {missing} records missing in its gaps, {later} out of order, {len(repeated)} repeats; "
          f"longest line received {longest} bytes")
    print(f"figures {variant}: sent {len(written)}, received {len(received)}, duplicates {duplicates}, "
          f"lost {len(lost)}, out of order {later}, collector kills {kills}")
    # The longest events must exceed rsyslog's default 8 KiB message size, or
    # the raised limit is not what keeps them whole.
    if max((len(line) for line in written), default=0) <= 8192:
        errors.append("no event line is longer than 8 KiB: the longest events are not exercised")
    if foreign:
        errors.append(f"the collector holds {len(foreign)} lines the daemon never wrote (a line cut in two?), "
                      f"the first: {foreign[0][:120]!r}")
    if other:
        errors.append(f"--verify reported more than gaps, records out of order and repeats: {other[:3]}")
    # A gap in the collector's copy is a lost record, and a lost record
    # before the last one received is a gap (one lost at the very end has
    # nothing after it to show the jump).
    last_received = max((s for s in map(seq_of, received) if s is not None), default=0)
    lost_inside = sum(1 for s in lost_seqs if s < last_received)
    if missing != lost_inside:
        errors.append(f"--verify counts {missing} records missing in its gaps, the collector lacks "
                      f"{lost_inside} before the last record it received")
    # In order, the verifier counts each duplicate as arrived twice, or past
    # its window reports it as a repeat of a record received twice (out of
    # order, a record that comes again may be taken for one that comes later).
    seen_twice = {seq_of(line) for line, n in have.items() if n > 1}
    named = {s for s in repeated if s is not None}
    if later == 0 and (not named <= seen_twice or len(repeated) != duplicates):
        errors.append(f"--verify's repeats {repeated[:5]} are not the records received twice "
                      f"{sorted(seen_twice)[:5]}")
    # The RELP example sends in the order of the file.
    if variant == "relp" and later:
        errors.append(f"{later} records reached the collector out of order over RELP")
    if variant == "relp" and lost:
        errors.append(f"{len(lost)} events never reached the collector over RELP, the first: {lost[0][:120]!r}")
    for e in errors:
        print(f"shipper: FAIL: {variant}: {e}")
    return 1 if errors else 0


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return 0
    if len(sys.argv) >= 8 and sys.argv[1] == "final":
        return final(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), sys.argv[7:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
