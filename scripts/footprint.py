#!/usr/bin/env python3
"""Memory footprint of the running program, idle with its print service on.

Starts the real program against a loopback job server whose queue holds a
day's orders (50 text tickets by default, --orders), waits until the page has
printed and reported them all (the page starts the print service on its own),
so that its recent jobs and its log are full, lets it settle, and prints the
proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the main process
and of every process below it (the web engine's), then their total. PSS
splits shared pages among every process that maps them, so another program
using the same libraries at the same time lowers it; "PSS alone" splits them
among the program's own processes only (from /proc/<pid>/pagemap, as root),
which is what PSS reads on a machine running nothing else.

By default the program's CPU time is first measured with the window shown and
idle, then the window is hidden the way a person does it, by pressing the
page's "Minimize to Tray" button (through the web engine's debugger on
loopback, whose own cost is then included in both), and the program is
measured hidden: memory, CPU, and the polls that arrive meanwhile with their
mean interval, which show whether the 3 s pace holds while hidden. --visible
measures with the window shown throughout and the debugger off.

CPU is the user and system time of the main process and of the web engine's
processes over the window of measurement, as a share of one core.

A tray host (Debian's trayer) runs on the display meanwhile, as on a desktop:
without one "Minimize to Tray" only minimises, and on a display with no window
manager the window is shown again a moment later, so the hidden figures would
be those of a window on screen. The run fails when the page does not stay
hidden; --no-tray measures that case.

Run it through scripts/footprint.sh (display, session bus, private services).
"""

import argparse
import array
import base64
import collections
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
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


def cpu_seconds(pid):
    """User plus system time the process has used so far, in seconds."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # utime and stime are the 14th and 15th fields; the split above starts at the 3rd.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_seconds(root):
    """CPU seconds so far of every thread of the tree, by (pid, tid), with the
    process's kind and the thread's name."""
    threads = {}
    for pid in process_tree(root):
        kind = "main" if pid == root else (describe(pid).split(" ", 1) + [""])[1].split(" ", 1)[0].replace("--type=", "")
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat", encoding="utf-8", errors="replace") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.find("(") + 1:stat.rfind(")")]
            fields = stat.rsplit(")", 1)[1].split()
            threads[(pid, int(tid))] = ((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), kind, name)
    return threads


def print_threads(state, before, after, elapsed, count):
    """The count busiest threads over the window of measurement."""
    if count <= 0:
        return
    used = sorted(((seconds - before.get(key, (0.0,))[0], kind, name)
                   for key, (seconds, kind, name) in after.items()), reverse=True)
    print(f"  busiest threads, window {state}:")
    for seconds, kind, name in used[:count]:
        if seconds <= 0:
            break
        print(f"    {seconds / elapsed * 100:5.2f} %  {kind:<9} {name}")


def cpu_use(root, seconds, threads=0):
    """The share of one core the main process and the others of its tree used
    over the next seconds (processes that come or go meanwhile count from when
    they are seen)."""
    pids = process_tree(root)
    before = {pid: cpu_seconds(pid) for pid in pids}
    threads_before = thread_seconds(root) if threads else {}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    used = {pid: cpu_seconds(pid) - before.get(pid, 0.0) for pid in process_tree(root)}
    if threads:
        print_threads("shown", threads_before, thread_seconds(root), elapsed, threads)
    main = used.pop(root, 0.0) / elapsed * 100
    others = sum(max(0.0, u) for u in used.values()) / elapsed * 100
    return main, others


def print_cpu(state, seconds, use):
    main, others = use
    print(f"CPU, window {state}: main {main:.1f} %, web engine {others:.1f} %, "
          f"total {main + others:.1f} % of a core over {seconds:.0f} s")


def pulls(base):
    with urllib.request.urlopen(base + "/__control", timeout=10) as reply:
        return json.loads(reply.read().decode("utf-8"))["pulls"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def websocket_frame(text):
    """One masked text frame, as a client must send it."""
    payload = text.encode("utf-8")
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    elif len(payload) < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the debugger closed the connection")
        data += chunk
    return data


def read_websocket_message(sock):
    head = read_exactly(sock, 2)
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exactly(sock, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exactly(sock, 8))[0]
    return read_exactly(sock, length).decode("utf-8", errors="replace")


def evaluate_in_page(debugger, expression):
    """Runs expression in the program's page through the engine's debugger
    (the DevTools protocol over one WebSocket) and returns its value."""
    with urllib.request.urlopen(debugger + "/json/list", timeout=10) as reply:
        targets = json.loads(reply.read().decode("utf-8"))
    page = next(t for t in targets if t.get("url", "").startswith("app://localhost/"))
    url = urllib.parse.urlsplit(page["webSocketDebuggerUrl"])
    with socket.create_connection((url.hostname, url.port), timeout=10) as sock:
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += read_exactly(sock, 1)
        if b" 101 " not in answer.split(b"\r\n")[0]:
            raise SystemExit("the web engine's debugger refused the connection")
        sock.sendall(websocket_frame(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {
            "expression": expression, "awaitPromise": True, "returnByValue": True}})))
        while True:
            message = json.loads(read_websocket_message(sock))
            if message.get("id") == 1:
                return message.get("result", {}).get("result", {}).get("value")


def hide_window(debugger):
    """Presses the page's own "Minimize to Tray" button and waits until the page
    sees itself hidden."""
    pressed = evaluate_in_page(debugger, "(() => { const b = document.querySelector("
                                         "'[data-testid=\"minimize-to-tray\"]'); if (b) b.click(); return !!b })()")
    if not pressed:
        raise SystemExit("the page shows no Minimize to Tray button")
    deadline = time.monotonic() + 10
    while evaluate_in_page(debugger, "document.visibilityState") != "hidden":
        if time.monotonic() > deadline:
            raise SystemExit("the window did not hide")
        time.sleep(0.25)


def still_hidden(debugger):
    """Fails the run when the page no longer sees itself hidden: the figures
    would then be those of a window on screen."""
    state = evaluate_in_page(debugger, "document.visibilityState")
    if state != "hidden":
        raise SystemExit(f"the window came back by itself (the page is {state}): the hidden figures would be wrong")


def start_tray_host():
    """A system tray (Debian's trayer) on the display, as a desktop has: without
    one, "Minimize to Tray" only minimises, and with no window manager the
    window stays on screen."""
    if shutil.which("trayer") is None:
        raise SystemExit("trayer is missing (scripts/setup.sh installs it); --no-tray measures without a tray")
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                             "--heighttype", "pixel", "--height", "32", "--SetDockType", "false",
                             "--SetPartialStrut", "false", "--transparent", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 20
    while subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        if tray.poll() is not None or time.monotonic() > deadline:
            stop(tray)
            raise SystemExit("the tray host did not come up")
        time.sleep(0.2)
    return tray


def poll_times(base, seconds):
    """The moments at which polls arrive during the next seconds."""
    times, seen = [], pulls(base)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.1)
        now = pulls(base)
        if now != seen:
            times.extend([time.monotonic()] * (now - seen))
            seen = now
    return times


def start_job_server(work, orders):
    jobs, printers = os.path.join(work, "jobs.json"), os.path.join(work, "printers.json")
    with open(jobs, "w", encoding="utf-8") as f:
        json.dump([{"id": 8001 + n, "image_path": f"TABLE {n % 20 + 1}\n{n % 3 + 1} x Soup of the day",
                    "printer": {"name": SERVER_PRINTER}} for n in range(orders)], f)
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


def reported_done(work):
    """How many orders the job server has been told are done."""
    try:
        with open(os.path.join(work, "reports.jsonl"), encoding="utf-8") as f:
            return sum(1 for line in f if line.strip() and (json.loads(line).get("body") or {}).get("status") == "done")
    except OSError:
        return 0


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
    parser.add_argument("--settle", type=float, default=20.0,
                        help="seconds after the first poll (and after the hide) before measuring")
    parser.add_argument("--window", type=float, default=30.0, help="seconds over which CPU and polls are counted")
    parser.add_argument("--detail", type=int, default=0, help="also list the N largest mappings (PSS alone)")
    parser.add_argument("--visible", action="store_true", help="measure with the window shown (no debugger)")
    parser.add_argument("--orders", type=int, default=50, help="orders printed before anything is measured")
    parser.add_argument("--no-tray", action="store_true",
                        help="no tray host on the display: the window is then only minimised, and stays on screen")
    parser.add_argument("--threads", type=int, default=0, help="also list the N busiest threads of each window")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="mirevale-footprint.")
    server, base = start_job_server(work, args.orders)
    config_home = os.path.join(work, "config")
    write_config(config_home, base)
    env = dict(os.environ, XDG_CONFIG_HOME=config_home, XDG_CACHE_HOME=os.path.join(work, "cache"),
               XDG_DATA_HOME=os.path.join(work, "data"), LC_ALL="C.UTF-8")
    env.pop("MIREVALE_SMOKE_TEST", None)
    debugger = None
    if not args.visible:
        port = free_port()
        env["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{port}"
        debugger = f"http://127.0.0.1:{port}"
    tray = None if args.no_tray else start_tray_host()
    program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while pulls(base) == 0:
            if program.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the print service did not start polling")
            time.sleep(0.25)
        deadline = time.monotonic() + 60 + 6 * args.orders
        while reported_done(work) < args.orders:
            if program.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"only {reported_done(work)} of {args.orders} orders were printed and reported")
            time.sleep(0.5)
        print(f"{args.orders} orders printed and reported")
        time.sleep(args.settle)
        shown_cpu = cpu_use(program.pid, args.window, args.threads)
        print_cpu("shown", args.window, shown_cpu)
        if debugger:
            hide_window(debugger)
            time.sleep(args.settle)
            if not args.no_tray:
                still_hidden(debugger)
        ticks = {pid: cpu_seconds(pid) for pid in process_tree(program.pid)}
        threads_before = thread_seconds(program.pid) if args.threads else {}
        measured_from = time.monotonic()
        times = poll_times(base, args.window)
        elapsed = time.monotonic() - measured_from
        if args.threads:
            print_threads("shown" if args.visible else "hidden", threads_before, thread_seconds(program.pid),
                          elapsed, args.threads)
        used = {pid: cpu_seconds(pid) - ticks.get(pid, 0.0) for pid in process_tree(program.pid)}
        if debugger and not args.no_tray:
            still_hidden(debugger)
        main_cpu = used.pop(program.pid, 0.0) / elapsed * 100
        second_cpu = (main_cpu, sum(max(0.0, u) for u in used.values()) / elapsed * 100)
        total = rss_total = private_total = 0
        print(f"{'pid':>8} {'PSS':>8}    {'private':>8}")
        # One walk of the tree, so "PSS alone" measures the processes listed.
        pids = process_tree(program.pid)
        for pid in pids:
            kib, private = pss_kib(pid), private_kib(pid)
            total += kib
            rss_total += rss_kib(pid)
            private_total += private
            print(f"{pid:>8} {kib / 1024:8.1f} MB {private / 1024:8.1f} MB  {describe(pid)}")
        state = "shown" if args.visible else "hidden"
        mean = f"{(times[-1] - times[0]) / (len(times) - 1):.2f} s" if len(times) > 1 else "n/a"
        print(f"window {state}: {len(times)} polls in {args.window:.0f} s, mean interval {mean}")
        print_cpu(state, args.window, second_cpu)
        # PSS splits shared pages among every process that maps them, so other
        # programs using the same libraries at the same time lower it.
        print(f"total RSS: {rss_total / 1024:.1f} MB (pages shared between the processes counted in each)")
        print(f"total private: {private_total / 1024:.1f} MB (pages no other process maps)")
        print(f"total PSS: {total / 1024:.1f} MB")
        alone, by_name = pss_alone(pids)
        for name, kib in by_name.most_common(args.detail):
            print(f"    {kib / 1024:8.1f} MB  {name}")
        if alone is not None:
            print(f"total PSS alone: {alone / 1024:.1f} MB (as if no other program shared its libraries)")
    finally:
        stop(program)
        stop(server)
        if tray is not None:
            stop(tray)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
