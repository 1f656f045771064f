#!/usr/bin/env python3
"""Memory footprint of the running program, idle with its print service on.

Starts the real program against a loopback job server with an empty queue
(the page starts the print service on its own), lets it settle, and prints the
proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the main process
and of every process below it (the web engine's), then their total. PSS
splits shared pages among every process that maps them, so another program
using the same libraries at the same time lowers it; "PSS alone" splits them
among the program's own processes only (from /proc/<pid>/pagemap, as root),
which is what PSS reads on a machine running nothing else. Also
prints how many polls arrived while measuring, so the 3 s pace can be read off.

Run it through scripts/footprint.sh (display, session bus, private services).
"""

import argparse
import array
import collections
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

KEY = "footprint-key-3Jq8"
SERVER_PRINTER = "Counter"
QUEUE = "E2E"


def children_of():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    return children


def process_tree(root):
    children = children_of()
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def rollup_kib(pid, fields):
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as f:
            for line in f:
                if line.split(":")[0] in fields:
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def pss_kib(pid):
    return rollup_kib(pid, ("Pss",))


def private_kib(pid):
    return rollup_kib(pid, ("Private_Clean", "Private_Dirty"))


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return "?"
    name = os.path.basename(args[0].decode(errors="replace"))
    kind = next((a.decode() for a in args if a.startswith(b"--type=")), "")
    return f"{name} {kind}".strip()


def resident_frames(pid):
    """(mapping name, physical frame number) of each resident page of the
    process (frame numbers are visible to root only)."""
    pages = []
    try:
        with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as smaps, \
                open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            start = end = 0
            name = "?"
            for line in smaps:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                    lo, hi = fields[0].split("-")
                    start, end = int(lo, 16), int(hi, 16)
                    name = fields[5] if len(fields) > 5 else "[anonymous]"
                elif fields[0] == "Rss:" and int(fields[1]) > 0:
                    pagemap.seek(start // 4096 * 8)
                    entries = array.array("Q", pagemap.read((end - start) // 4096 * 8))
                    pages.extend((name, e & ((1 << 55) - 1)) for e in entries if e >> 63)
    except OSError:
        return []
    return pages


def pss_alone(pids):
    """PSS as if nothing outside these processes ran: a page shared by n of them
    counts 1/n to each; pages they share with other programs count in full.
    Returns the total and the share of each mapping name, in KiB (None when
    frame numbers are hidden)."""
    per_process = {pid: set(resident_frames(pid)) for pid in pids}
    mappers = collections.Counter(frame for pages in per_process.values() for frame in {f for _, f in pages})
    if not mappers or set(mappers) == {0}:
        return None, {}
    by_name = collections.Counter()
    for pages in per_process.values():
        for name, frame in pages:
            by_name[name] += 4 / mappers[frame]
    return sum(by_name.values()), by_name


def pulls(base):
    with urllib.request.urlopen(base + "/__control", timeout=10) as reply:
        return json.loads(reply.read().decode("utf-8"))["pulls"]


def start_job_server(work):
    jobs, printers = os.path.join(work, "jobs.json"), os.path.join(work, "printers.json")
    with open(jobs, "w", encoding="utf-8") as f:
        json.dump([], f)
    with open(printers, "w", encoding="utf-8") as f:
        json.dump([{"name": SERVER_PRINTER, "share_name": SERVER_PRINTER}], f)
    files = os.path.join(work, "files")
    os.makedirs(files)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job-server.py")
    proc = subprocess.Popen([sys.executable, script, "--jobs", jobs, "--printers", printers, "--files", files,
                             "--reports", os.path.join(work, "reports.jsonl"), "--key", KEY],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    port = proc.stdout.readline().decode().strip() if ready else ""
    if not port.isdigit():
        raise SystemExit("the job server did not report its port")
    return proc, f"http://127.0.0.1:{port}"


def write_config(config_home, base):
    folder = os.path.join(config_home, "mirevale-printer")
    os.makedirs(folder, mode=0o700)
    config = {"domainUrl": base, "key": KEY, "printerName": QUEUE,
              "printerMappings": {SERVER_PRINTER: {"printerName": QUEUE, "isThermal": True}},
              "openDrawerAfterPrint": False, "drawerPin": False}
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default="build/mirevale-printer")
    parser.add_argument("--settle", type=float, default=20.0, help="seconds after the first poll before measuring")
    parser.add_argument("--window", type=float, default=30.0, help="seconds over which polls are counted")
    parser.add_argument("--detail", type=int, default=0, help="also list the N largest mappings (PSS alone)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="mirevale-footprint.")
    server, base = start_job_server(work)
    config_home = os.path.join(work, "config")
    write_config(config_home, base)
    env = dict(os.environ, XDG_CONFIG_HOME=config_home, XDG_CACHE_HOME=os.path.join(work, "cache"),
               XDG_DATA_HOME=os.path.join(work, "data"), LC_ALL="C.UTF-8")
    env.pop("MIREVALE_SMOKE_TEST", None)
    program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while pulls(base) == 0:
            if program.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the print service did not start polling")
            time.sleep(0.25)
        time.sleep(args.settle)
        first = pulls(base)
        time.sleep(args.window)
        counted = pulls(base) - first
        total = rss_total = private_total = 0
        print(f"{'pid':>8} {'PSS':>8}    {'private':>8}")
        for pid in process_tree(program.pid):
            kib = pss_kib(pid)
            total += kib
            rss_total += rss_kib(pid)
            private_total += private_kib(pid)
            print(f"{pid:>8} {kib / 1024:8.1f} MB {private_kib(pid) / 1024:8.1f} MB  {describe(pid)}")
        print(f"polls in {args.window:.0f} s: {counted} (one every {args.window / max(counted, 1):.1f} s)")
        # PSS splits shared pages among every process that maps them, so other
        # programs using the same libraries at the same time lower it.
        print(f"total RSS: {rss_total / 1024:.1f} MB (pages shared between the processes counted in each)")
        print(f"total private: {private_total / 1024:.1f} MB (pages no other process maps)")
        print(f"total PSS: {total / 1024:.1f} MB")
        alone, by_name = pss_alone(process_tree(program.pid))
        for name, kib in by_name.most_common(args.detail):
            print(f"    {kib / 1024:8.1f} MB  {name}")
        if alone is not None:
            print(f"total PSS alone: {alone / 1024:.1f} MB (as if no other program shared its libraries)")
    finally:
        stop(program)
        stop(server)


if __name__ == "__main__":
    main()
