#!/usr/bin/env python3
"""The tool's work done in Python, as a yardstick for tool_write_bench.

  tool_reference.py write STORE DOCUMENT JOURNAL ID:GLOBAL:EXEC:NET:FILE
      the work of "container-policy-tool write -p": the store (XML, read
      with xml.etree) gets the container's record and is written back in the
      store's own line format; the scene document (JSON) gets the
      container's entry; each through a temporary file in its directory,
      flushed with fsync, renamed over the file, the directory flushed; then
      one line appended to JOURNAL. Four fsyncs, as many as the tool's write
      makes (the store, its directory, the document, its directory): the
      tool hands its journal entry to the system journal without waiting
      for a flush, so the line is appended unflushed.
  tool_reference.py list STORE
      the store read with xml.etree and its records formatted as a table.
  tool_reference.py prepare STORE DEFAULT_DOCUMENT DOCUMENT
      DOCUMENT: DEFAULT_DOCUMENT with an entry for each record of STORE.

write and list print the milliseconds of one round, timed inside Python
after an untimed round, so that the interpreter's start is not counted.
"""
import json
import os
import sys
import time
import xml.etree.ElementTree as ET

STORE_HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n<container_policies>\n'
STORE_TAIL = "</container_policies>\n"
SWITCHES = ("global", "exec", "net", "file")


def replace_durably(path, data):
    directory = os.path.dirname(path) or "."
    tmp = os.path.join(directory, ".%s.tmp.%d" % (os.path.basename(path), os.getpid()))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def container_module(doc):
    stack = list(doc.get("modules", []))
    while stack:
        module = stack.pop()
        if module.get("type") == "container":
            return module
        stack.extend(module.get("modules", []))
    raise SystemExit("the document has no container module")


def write(store, document, journal, policy_text):
    cid, *values = policy_text.split(":")
    values = [int(v) for v in values]
    records = ET.parse(store).getroot()
    for policy in records.iter("policy"):
        if policy.get("id") == cid:
            break
    else:
        policy = ET.SubElement(records, "policy", id=cid)
    for name, value in zip(SWITCHES, values):
        policy.set(name, str(value))
    lines = [STORE_HEAD]
    for p in records.iter("policy"):
        lines.append('  <policy id="%s" global="%s" exec="%s" net="%s" file="%s"/>\n' %
                     (p.get("id"), p.get("global"), p.get("exec"), p.get("net"), p.get("file")))
    lines.append(STORE_TAIL)
    replace_durably(store, "".join(lines).encode())

    with open(document, "rb") as f:
        doc = json.load(f)
    entry = {"status": values[0], "exectl": values[1], "netctl": values[2], "filectl": values[3]}
    variables = container_module(doc).setdefault("variables", [])
    for var in variables:
        if var.get("name") == cid and var.get("value", {}).get("type") == "container":
            var["value"]["value"] = entry
            break
    else:
        variables.append({"name": cid, "value": {"type": "container", "value": entry}})
    replace_durably(document, json.dumps(doc, indent=2).encode())

    line = "container write id=%s status=%d exectl=%d netctl=%d filectl=%d result=0\n" % (cid, *values)
    fd = os.open(journal, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def list_store(store):
    rows = ["%-64s %-6s %-4s %-4s %-4s" % ("CONTAINER ID", "GLOBAL", "EXEC", "NET", "FILE")]
    for p in ET.parse(store).getroot().iter("policy"):
        rows.append("%-64s %-6s %-4s %-4s %-4s" % (p.get("id"), p.get("global"), p.get("exec"), p.get("net"),
                                                   p.get("file")))
    with open(os.devnull, "w") as out:
        out.write("\n".join(rows) + "\n")


def prepare(store, default_document, document):
    with open(default_document, "rb") as f:
        doc = json.load(f)
    variables = container_module(doc).setdefault("variables", [])
    for p in ET.parse(store).getroot().iter("policy"):
        variables.append({"name": p.get("id"), "value": {"type": "container", "value": {
            "status": int(p.get("global")), "exectl": int(p.get("exec")), "netctl": int(p.get("net")),
            "filectl": int(p.get("file"))}}})
    fd = os.open(document, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(doc, f, indent=2)


def timed(step):
    step()
    t0 = time.perf_counter()
    step()
    return (time.perf_counter() - t0) * 1000.0


def main(argv):
    if len(argv) == 6 and argv[1] == "write":
        print("%.4f" % timed(lambda: write(argv[2], argv[3], argv[4], argv[5])))
    elif len(argv) == 3 and argv[1] == "list":
        print("%.4f" % timed(lambda: list_store(argv[2])))
    elif len(argv) == 5 and argv[1] == "prepare":
        prepare(argv[2], argv[3], argv[4])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
