#!/usr/bin/env python3
"""Audit records for the shipper test, and the final count of what arrived.

  shipper_check.py make DIR PARTS RECORDS
      writes DIR/part1.audit ... DIR/partPARTS.audit: RECORDS container
      records in all (each with a companion record that is no event), two of
      them the longest event the daemon writes (a 4,096-byte path and a
      4,096-byte container id, every byte escaped), and DIR/expected.count.
  shipper_check.py final RECEIVED EXPECTED_COUNT EVENT_LOG...
      compares the lines the collector received with the event log (its
      rotated copies first, ".gz" ones read through gzip): prints the counts,
      and fails when an event is missing, when the collector holds a line the
      daemon never wrote, or when the daemon's log is not every event once.
"""
import collections
import gzip
import os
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


def final(received_path, expected_count, logs):
    written = []
    for path in logs:
        if os.path.exists(path):
            written += read_lines(path)
    received = read_lines(received_path)
    have = collections.Counter(received)
    lost = [line for line in written if have[line] == 0]
    foreign = [line for line in have if line not in set(written)]
    duplicates = len(received) - len(have)
    longest = max((len(line) for line in written), default=0)
    print(f"shipper: {len(written)} events written by the daemon, {len(received)} received by the collector, "
          f"{len(lost)} lost, {duplicates} duplicates added by the shipper, longest line {longest} bytes")
    errors = []
    if len(written) != expected_count or len(set(written)) != len(written):
        errors.append(f"the daemon wrote {len(written)} lines ({len(set(written))} distinct), "
                      f"not each of the {expected_count} events once")
    if lost:
        errors.append(f"{len(lost)} events never reached the collector, the first: {lost[0][:120]!r}")
    if foreign:
        errors.append(f"the collector holds {len(foreign)} lines the daemon never wrote (a line cut in two?), "
                      f"the first: {foreign[0][:120]!r}")
    for e in errors:
        print(f"shipper: FAIL: {e}", file=sys.stderr)
    return 1 if errors else 0


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return 0
    if len(sys.argv) >= 5 and sys.argv[1] == "final":
        return final(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
