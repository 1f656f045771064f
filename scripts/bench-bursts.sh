#!/usr/bin/env bash
# Burst benchmark (not a test): N orders handed at once to the fault poller
# (the print service as the page drives it, with the real print engine and
# journal) against a private CUPS server with capture queues and the loopback
# stand-in service (scripts/job-server.py). For each kind of order (text, PNG,
# GIF, WebP, TIFF) it prints orders per minute, the time from the poller's
# start to the first "done" report, and the CUPS tools started per order
# (lp, lpstat, ipptool, cancel, counted by small shims on PATH, which both
# builds pay alike). With BENCH_BASE=DIR (another build folder, holding
# backend/tests/faults/mirevale_fault_poller and mirevale-image-decoder) the
# two builds run in interleaved rounds and the ratios (this / other) follow.
#
#   bash scripts/bench-bursts.sh                  # this build, in build/
#   BENCH_BASE=/work/main/build bash scripts/bench-bursts.sh
#   BURST_ORDERS=30 BURST_ROUNDS=2 BURST_KINDS="text png" bash scripts/bench-bursts.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
ORDERS=${BURST_ORDERS:-100}
ROUNDS=${BURST_ROUNDS:-3}
KINDS=${BURST_KINDS:-text png gif webp tiff}

for dir in "$BUILD" ${BENCH_BASE:+"$BENCH_BASE"}; do
  if [ ! -x "$dir/backend/tests/faults/mirevale_fault_poller" ]; then
    echo "bench-bursts.sh: $dir has no backend/tests/faults/mirevale_fault_poller (build the tests there)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/mirevale-bursts.XXXXXX)
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null
  bash scripts/cups-server.sh stop "$work/cups" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$(bash scripts/cups-server.sh start "$work/cups")"

# The payloads: a 576 x 2000 receipt in each format.
mkdir -p "$work/files"
"$BUILD/image_bench" --make-formats "$work/files" >/dev/null 2>&1

# Counting shims for the CUPS tools, in front of the real ones.
mkdir -p "$work/shims"
for tool in lp lpstat ipptool cancel; do
  real=$(command -v "$tool" || true)
  [ -n "$real" ] || continue
  printf '#!/bin/sh\necho %s >> "$MIREVALE_BURST_TOOLS"\nexec %s "$@"\n' "$tool" "$real" > "$work/shims/$tool"
  chmod +x "$work/shims/$tool"
done

python3 scripts/job-server.py --files "$work/files" --reports "$work/reports.jsonl" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")

WORK="$work" PORT="$port" ORDERS="$ORDERS" ROUNDS="$ROUNDS" KINDS="$KINDS" THIS="$BUILD" BASE="${BENCH_BASE:-}" \
  PATH="$work/shims:$PATH" python3 - <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request

work, port = os.environ["WORK"], os.environ["PORT"]
orders, rounds = int(os.environ["ORDERS"]), int(os.environ["ROUNDS"])
kinds = os.environ["KINDS"].split()
builds = [("this build", os.path.abspath(os.environ["THIS"]))]
if os.environ["BASE"]:
    builds.append((os.environ["BASE"], os.path.abspath(os.environ["BASE"])))
base_url = f"http://127.0.0.1:{port}"
files = {"png": "receipt-576x2000.png", "gif": "receipt-576x2000.gif", "webp": "receipt-576x2000.webp",
         "tiff": "receipt-576x2000.tiff"}

def control(body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base_url + "/__control", data=data, method="GET" if body is None else "POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")

def burst(name, folder, kind, round_no):
    tag = f"{kind}-{round_no}-{len(name)}-{time.time_ns()}"
    home = os.path.join(work, "home-" + tag)
    os.makedirs(os.path.join(home, "mirevale-printer"), exist_ok=True)
    config = {"domainUrl": base_url, "key": "k", "printerMappings": {"Kitchen": "Kitchen"},
              "openDrawerAfterPrint": False, "drawerPin": False}
    with open(os.path.join(home, "mirevale-printer", "config.json"), "w") as f:
        json.dump(config, f)
    jobs = []
    for i in range(orders):
        payload = f"Order {tag} #{i}: 1x Soup" if kind == "text" else "{base}/files/" + files[kind]
        jobs.append({"id": f"{tag}-{i}", "image_path": payload, "printer": {"name": "Kitchen"}})
    control({"jobs": jobs})
    before = len(control()["requests"])
    tools = os.path.join(work, "tools-" + tag)
    open(tools, "w").close()
    stop = os.path.join(work, "stop-" + tag)
    progress = os.path.join(work, "progress-" + tag)
    env = dict(os.environ, MIREVALE_BURST_TOOLS=tools,
               MIREVALE_IMAGE_DECODER=os.path.join(folder, "mirevale-image-decoder"))
    start = time.time()
    poller = subprocess.Popen([os.path.join(folder, "backend/tests/faults/mirevale_fault_poller"),
                               "--config-home", home, "--service", base_url, "--key", "k", "--progress", progress,
                               "--stop", stop, "--every", "200"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done_times, deadline = [], start + 600
    while time.time() < deadline:
        state = control()
        reports = [r for r in state["requests"][before:] if r["method"] == "PATCH"]
        done_times = [r["time"] for r in reports]
        if len(done_times) >= orders:
            break
        time.sleep(0.05)
    end = max(done_times) if done_times else time.time()
    open(stop, "w").close()
    try:
        poller.wait(timeout=60)
    except subprocess.TimeoutExpired:
        poller.kill()
    with open(tools) as f:
        started = len(f.read().split())
    if len(done_times) < orders:
        print(f"    {name}: only {len(done_times)} of {orders} reported within 600 s", flush=True)
    return {"per_minute": len(done_times) / max(end - start, 1e-6) * 60.0,
            "first_done": (min(done_times) - start) if done_times else float("nan"),
            "tools": started / orders}

print(f"Bursts of {orders} orders to one capture queue, {rounds} interleaved rounds "
      "(the poller's start included; medians):", flush=True)
results = {}
for kind in kinds:
    for round_no in range(1, rounds + 1):
        order = builds if round_no % 2 else list(reversed(builds))
        for name, folder in order:
            r = burst(name, folder, kind, round_no)
            results.setdefault((kind, name), []).append(r)
            print(f"  {kind:5} round {round_no} {name}: {r['per_minute']:7.1f} orders/min, first done "
                  f"{r['first_done']:5.2f} s, {r['tools']:.2f} tools/order", flush=True)
print()
print(f"{'kind':5}  {'build':28} {'orders/min':>10} {'first done':>10} {'tools/order':>11}")
for kind in kinds:
    med = {}
    for name, _ in builds:
        rs = results[(kind, name)]
        med[name] = {k: statistics.median(r[k] for r in rs) for k in ("per_minute", "first_done", "tools")}
        m = med[name]
        print(f"{kind:5}  {name[:28]:28} {m['per_minute']:10.1f} {m['first_done']:9.2f}s {m['tools']:11.2f}")
    if len(builds) == 2:
        a, b = med[builds[0][0]], med[builds[1][0]]
        print(f"{kind:5}  {'ratio this / other':28} {a['per_minute'] / b['per_minute']:9.2f}x "
              f"{a['first_done'] / b['first_done']:9.2f}x {a['tools'] / max(b['tools'], 1e-9):10.2f}x")
PY
