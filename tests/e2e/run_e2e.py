#!/usr/bin/env python3
"""The whole program, end to end.

Starts the real program under the current X display with a configuration that
names a loopback job server, a key and a mapping from the server's printer to
the private CUPS queue E2E, and from a second one to the PDF driver queue
OfficePDF. Nothing drives the window: the page must start the print service on
its own. The server holds three pending jobs, a text ticket, a PNG and a
two-page PDF menu served by the server itself; the test waits until all arrive
in their capture queues (the ticket and the image with exactly the expected
bytes, the menu as the driver's PDF of two A4 pages) and are reported "done",
then lets the program poll a few more times and prints a marker job behind
them on each queue to see that none prints again.
A screenshot of the window and the program's output are kept as artifacts.

Needs what scripts/with-services.sh provides (CUPS_SERVER and
MIREVALE_CAPTURE_DIR) and a display (xvfb-run). Standard library only.
"""

import argparse
import datetime
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

QUEUE = "E2E"
SERVER_PRINTER = "Counter"
KEY = "e2e-key-7Q2mX9vLp4"
WINDOW_TITLE = "Mirevale Printer"

PDF_QUEUE = "OfficePDF"
OFFICE_PRINTER = "Office"
TEXT_JOB_ID = 4101
PDF_JOB_ID = "pdf-4103"
PDF_NAME = "e2e-menu.pdf"
A4_POINTS = (595.0, 842.0)
IMAGE_JOB_ID = "img-4102"
TICKET_TEXT = "TABLE 7 \u2014 KITCHEN\n2 x Soup of the day\n1 x Cr\u00e8me br\u00fbl\u00e9e\nNo nuts!"
IMAGE_NAME = "e2e-logo.png"

# Waits. The page polls every 3 s; these only bound how long a broken build
# can keep the test running.
DONE_LIMIT_S = 90.0
EXTRA_PULLS = 3
EXTRA_PULLS_LIMIT_S = 30.0
STOP_LIMIT_S = 10.0

RFC3339_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


class Failure(Exception):
    pass


def log(message):
    print("e2e: " + message, flush=True)


# ---- fixture image and the bytes expected for it ------------------------------

def fixture_pixels():
    """A 21x9 RGB picture: a frame, a diagonal and colours on both sides of the
    printing threshold (299 R + 587 G + 114 B < 180000 prints a dot)."""
    width, height = 21, 9
    palette = [
        (0, 0, 0),        # dot
        (255, 255, 255),  # no dot
        (150, 150, 150),  # 150000: dot
        (200, 200, 200),  # 200000: no dot
        (255, 0, 0),      # 76245: dot
        (255, 255, 0),    # 225930: no dot
        (0, 0, 255),      # 29070: dot
        (179, 181, 181),  # 180402: no dot (just above)
        (180, 180, 179),  # 179886: dot (just below)
    ]
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if y in (0, height - 1) or x in (0, width - 1):
                colour = palette[0]
            elif x == y * 2:
                colour = palette[4]
            else:
                colour = palette[1 + (x + 3 * y) % (len(palette) - 1)]
            row.append(colour)
        rows.append(row)
    return width, height, rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png_rgb(width, height, rows):
    raw = b"".join(b"\x00" + bytes(v for pixel in row for v in pixel) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw, 9))
            + png_chunk(b"IEND", b""))


def expected_image_job(width, height, rows):
    """The thermal image path: ESC @, ESC a 0, ESC l 0, ESC Q 0, three line
    feeds, one GS v 0 command per dot row at the image's own width, three line
    feeds and GS V 0."""
    bytes_per_row = (width + 7) // 8
    out = bytearray(b"\x1b\x40" + b"\x1b\x61\x00" + b"\x1b\x6c\x00" + b"\x1b\x51\x00" + b"\n\n\n")
    for row in rows:
        out += b"\x1d\x76\x30\x00" + bytes([bytes_per_row % 256, bytes_per_row // 256, 1, 0])
        data = bytearray(bytes_per_row)
        for x, (r, g, b) in enumerate(row):
            if 299 * r + 587 * g + 114 * b < 180000:
                data[x // 8] |= 0x80 >> (x % 8)
        out += data
    out += b"\n\n\n" + b"\x1d\x56\x00"
    return bytes(out)


def expected_text_job(text):
    """ESC @, ESC a 0, ESC ! 0, the text's UTF-8 bytes, three line feeds, ESC i."""
    return b"\x1b\x40\x1b\x61\x00\x1b\x21\x00" + text.encode("utf-8") + b"\n\n\n" + b"\x1b\x69"


# ---- screenshot: xwd, converted to PNG here ----------------------------------

def find_window_id(display_env, title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], env=display_env, capture_output=True,
                         text=True, timeout=20, check=False).stdout
    # Lines look like:  0x400007 "Mirevale Printer": ("mirevale-printer" ...)  1200x900+100+50  +100+50
    best = None
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": .*?(\d+)x(\d+)[+-]', line)
        if m and m.group(2) == title:
            area = int(m.group(3)) * int(m.group(4))
            if best is None or area > best[1]:
                best = (m.group(1), area)
    return best[0] if best else None


def xwd_to_png(data):
    fields = struct.unpack(">25I", data[:100])
    (header_size, _version, pixmap_format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order,
     _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_rgb,
     _cmap_entries, ncolors) = fields[:20]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise Failure(f"unexpected xwd layout: format {pixmap_format}, {bits_per_pixel} bits per pixel")
    offset = header_size + ncolors * 12
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def shift_of(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [shift_of(m) for m in (red_mask, green_mask, blue_mask)]
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        row = bytearray(b"\x00")
        for x in range(0, width * step, step):
            v = int.from_bytes(line[x:x + step], order)
            row += bytes(((v & red_mask) >> shifts[0], (v & green_mask) >> shifts[1], (v & blue_mask) >> shifts[2]))
        rows.append(bytes(row))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(b"".join(rows), 6))
            + png_chunk(b"IEND", b""))


def take_screenshot(path):
    env = dict(os.environ)
    window = find_window_id(env, WINDOW_TITLE)
    target = ["-id", window] if window else ["-root"]
    if not window:
        log("window not found by its title; taking the whole screen")
    shot = subprocess.run(["xwd", "-silent", *target], env=env, capture_output=True, timeout=30, check=False)
    if shot.returncode != 0 or not shot.stdout:
        raise Failure("xwd failed: " + shot.stderr.decode("utf-8", "replace"))
    with open(path, "wb") as f:
        f.write(xwd_to_png(shot.stdout))
    log("screenshot saved: " + path)


# ---- processes ---------------------------------------------------------------

def stop_group(proc, name):
    """SIGTERM to the process group the child leads, a bounded wait, then SIGKILL."""
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=STOP_LIMIT_S)
    except subprocess.TimeoutExpired:
        log(f"{name} did not end after SIGTERM; killing it")
    # Helpers (the web engine's processes, print tools) share the group.
    deadline = time.monotonic() + STOP_LIMIT_S
    while time.monotonic() < deadline:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            break
        if proc.poll() is not None and not group_has_live_members(proc.pid):
            break
        time.sleep(0.1)
    else:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=STOP_LIMIT_S)


def group_has_live_members(pgid):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        if len(rest) > 2 and int(rest[2]) == pgid and rest[0] not in ("Z", "X"):
            return True
    return False


def start_job_server(script, work, files):
    jobs = [
        {"id": TEXT_JOB_ID, "image_path": TICKET_TEXT, "printer": {"name": SERVER_PRINTER}},
        {"id": IMAGE_JOB_ID, "image_path": "{base}/files/" + IMAGE_NAME, "printer": {"name": SERVER_PRINTER}},
        {"id": PDF_JOB_ID, "image_path": "{base}/files/" + PDF_NAME, "printer": {"name": OFFICE_PRINTER}},
    ]
    printers = [{"name": SERVER_PRINTER, "share_name": SERVER_PRINTER, "printing_choice": "directPrint",
                 "kot_details": [{"name": "Main kitchen"}]},
                {"name": OFFICE_PRINTER, "share_name": OFFICE_PRINTER, "printing_choice": "print",
                 "kot_details": [{"name": "Office"}]}]
    jobs_path = os.path.join(work, "jobs.json")
    printers_path = os.path.join(work, "printers.json")
    with open(jobs_path, "w", encoding="utf-8") as f:
        json.dump(jobs, f)
    with open(printers_path, "w", encoding="utf-8") as f:
        json.dump(printers, f)
    proc = subprocess.Popen(
        [sys.executable, script, "--jobs", jobs_path, "--printers", printers_path, "--files", files,
         "--reports", os.path.join(work, "reports.jsonl"), "--key", KEY],
        stdout=subprocess.PIPE, stderr=open(os.path.join(work, "job-server.err"), "wb"),
        start_new_session=True)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    line = proc.stdout.readline().decode().strip() if ready else ""
    if not line.isdigit():
        stop_group(proc, "job server")
        raise Failure("the job server did not report its port")
    return proc, f"http://127.0.0.1:{line}"


def server_state(base):
    with urllib.request.urlopen(base + "/__control", timeout=10) as reply:
        return json.loads(reply.read().decode("utf-8"))


def write_config(config_home, base):
    folder = os.path.join(config_home, "mirevale-printer")
    os.makedirs(folder, mode=0o700)
    config = {
        "domainUrl": base,
        "key": KEY,
        "printerName": QUEUE,
        "printerMappings": {SERVER_PRINTER: {"printerName": QUEUE, "isThermal": True},
                            OFFICE_PRINTER: {"printerName": PDF_QUEUE, "isThermal": False}},
        "openDrawerAfterPrint": False,
        "drawerPin": False,
    }
    path = os.path.join(folder, "config.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(config, indent=2, ensure_ascii=False))
    return path


# ---- captures ----------------------------------------------------------------


def new_captures(capture_dir, seen, queue=QUEUE):
    pattern = re.compile(r"^" + re.escape(queue) + r"-(\d+)\.data$")
    found = []
    for name in os.listdir(capture_dir):
        m = pattern.match(name)
        if m and name not in seen:
            found.append((int(m.group(1)), os.path.join(capture_dir, name)))
    found.sort()
    return found


def settled_captures(capture_dir, seen, queue):
    """The new captures of `queue` that a marker job printed behind everything
    submitted so far finds before it: a queue prints its jobs in order, so
    nothing submitted earlier can still arrive."""
    marker = f"e2e marker {os.getpid()} {time.monotonic_ns()}\n".encode()
    subprocess.run(["lp", "-d", queue, "-o", "raw"], input=marker, capture_output=True, check=True, timeout=30)
    deadline = time.monotonic() + DONE_LIMIT_S
    while time.monotonic() < deadline:
        found = new_captures(capture_dir, seen, queue)
        for i, (_, path) in enumerate(found):
            if read_bytes(path) == marker:
                seen.add(os.path.basename(path))
                return found[:i]
        time.sleep(0.05)
    raise Failure(f"the marker job on {queue} was not captured within {DONE_LIMIT_S:.0f} s")


def pdf_document(pages, width, height):
    """A small valid PDF of blank pages."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               ("<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % (3 + i) for i in range(pages)),
                                                             pages)).encode()]
    objects += [b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] >>" % (width, height)] * pages
    body, offsets = b"%PDF-1.4\n", []
    for n, obj in enumerate(objects, 1):
        offsets.append(len(body))
        body += b"%d 0 obj\n" % n + obj + b"\nendobj\n"
    xref = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    body += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return body


def check_printed_pdf(data, pages):
    """The driver's output: a PJL job around a whole PDF of `pages` A4 pages."""
    uel, enter = b"\x1b%-12345X", b"@PJL ENTER LANGUAGE = PDF\n"
    if not data:
        raise Failure("the PDF capture holds no bytes: the driver's filters did not run")
    if not data.startswith(uel + b"@PJL") or enter not in data:
        raise Failure(f"the PDF capture is not the driver's PJL job: {data[:40]!r}")
    start = data.index(enter) + len(enter)
    end = data.find(uel, start)
    document = data[start:end if end >= 0 else len(data)]
    if end < 0 or not document.startswith(b"%PDF-") or not document.rstrip(b"\r\n").endswith(b"%%EOF"):
        raise Failure("the PDF capture does not hold a whole PDF document")
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(document)
        f.flush()
        info = subprocess.run(["pdfinfo", "-box", "-f", "1", "-l", "1000", f.name], capture_output=True,
                              text=True, env=dict(os.environ, LC_ALL="C"), timeout=30)
    if info.returncode != 0:
        raise Failure("pdfinfo cannot read the printed PDF: " + info.stderr)
    count = re.search(r"^Pages:\s+(\d+)$", info.stdout, re.M)
    boxes = [(float(c) - float(a), float(d) - float(b)) for a, b, c, d in
             re.findall(r"^Page\s+\d+ MediaBox:\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)$", info.stdout, re.M)]
    if not count or int(count.group(1)) != pages or boxes != [A4_POINTS] * pages:
        raise Failure(f"the printed PDF is not {pages} A4 pages: {info.stdout}")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def describe_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return f"first difference at byte {i}: got {got[i:i + 16].hex()} want {want[i:i + 16].hex()}"
    return f"lengths differ: got {len(got)} bytes, want {len(want)}"


# ---- the test ----------------------------------------------------------------

def check_reports(reports, started, ended):
    done = {}
    for report in reports:
        done.setdefault(report.get("id"), []).append(report)
    expected_ids = {str(TEXT_JOB_ID): QUEUE, IMAGE_JOB_ID: QUEUE, PDF_JOB_ID: PDF_QUEUE}
    if set(done) != set(expected_ids):
        raise Failure(f"reports for the wrong jobs: {sorted(done)}")
    for job_id, records in done.items():
        if len(records) != 1:
            raise Failure(f"job {job_id} was reported {len(records)} times")
        record = records[0]
        if record["method"] != "PATCH" or record["path"] != "/api/print-jobs/" + job_id:
            raise Failure(f"unexpected report request: {record['method']} {record['path']}")
        if record["key"] != KEY:
            raise Failure(f"job {job_id} was reported without the key")
        if (record.get("content_type") or "").split(";")[0].strip() != "application/json":
            raise Failure(f"job {job_id} report has content type {record.get('content_type')!r}")
        body = record.get("body")
        if not isinstance(body, dict) or sorted(body) != ["printed_at", "printer", "status"]:
            raise Failure(f"job {job_id} report body: {record.get('body', record.get('raw_body'))!r}")
        if body["status"] != "done" or body["printer"] != expected_ids[job_id]:
            raise Failure(f"job {job_id} report: status {body['status']!r}, printer {body['printer']!r}")
        stamp = body["printed_at"]
        if not isinstance(stamp, str) or not RFC3339_UTC.match(stamp):
            raise Failure(f"job {job_id} printed_at is not an RFC 3339 UTC time: {stamp!r}")
        # Seconds only: Python before 3.11 reads at most six fraction digits.
        when = datetime.datetime.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
        if not started - datetime.timedelta(seconds=2) <= when <= ended + datetime.timedelta(seconds=2):
            raise Failure(f"job {job_id} printed_at {stamp} lies outside the test's run")


def run(args):
    capture_dir = os.environ.get("MIREVALE_CAPTURE_DIR", "")
    if not os.environ.get("CUPS_SERVER") or not capture_dir or not os.path.isdir(capture_dir):
        raise Failure("needs the private CUPS server: run through scripts/with-services.sh")
    if not os.environ.get("DISPLAY"):
        raise Failure("needs an X display: run under xvfb-run")
    if not os.access(args.program, os.X_OK):
        raise Failure("program not found: " + args.program)
    os.makedirs(args.artifacts, exist_ok=True)

    width, height, rows = fixture_pixels()
    want_text = expected_text_job(TICKET_TEXT)
    want_image = expected_image_job(width, height, rows)

    work = tempfile.mkdtemp(prefix="mirevale-e2e.")
    server = program = None
    program_log = os.path.join(work, "program.log")
    try:
        files = os.path.join(work, "files")
        os.makedirs(files)
        with open(os.path.join(files, IMAGE_NAME), "wb") as f:
            f.write(encode_png_rgb(width, height, rows))
        # Two landscape pages, wider than A4 is tall: the driver fits each to A4.
        with open(os.path.join(files, PDF_NAME), "wb") as f:
            f.write(pdf_document(2, 900, 500))

        server, base = start_job_server(args.job_server, work, files)
        log("job server at " + base)
        config_home = os.path.join(work, "config")
        config_path = write_config(config_home, base)

        seen = set(os.listdir(capture_dir))
        env = dict(os.environ)
        env.update({
            "XDG_CONFIG_HOME": config_home,
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "LC_ALL": "C.UTF-8",
        })
        env.pop("MIREVALE_SMOKE_TEST", None)
        started = datetime.datetime.now(datetime.timezone.utc)
        with open(program_log, "wb") as out:
            program = subprocess.Popen([args.program], env=env, stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
        log(f"program started (pid {program.pid})")

        # All three jobs printed and reported.
        deadline = time.monotonic() + DONE_LIMIT_S
        while True:
            if program.poll() is not None:
                raise Failure(f"the program ended early with status {program.returncode}")
            state = server_state(base)
            captures = new_captures(capture_dir, seen)
            pdfs = new_captures(capture_dir, seen, PDF_QUEUE)
            if len(state["reports"]) >= 3 and len(captures) >= 2 and pdfs:
                break
            if time.monotonic() > deadline:
                raise Failure(f"after {DONE_LIMIT_S:.0f} s: {state['pulls']} pulls, {len(state['reports'])} reports, "
                              f"{len(captures)} captures on {QUEUE}, {len(pdfs)} on {PDF_QUEUE}")
            time.sleep(0.25)
        log(f"all jobs printed and reported after {state['pulls']} pulls")

        # A few more polls must print nothing again.
        pulls_then = state["pulls"]
        deadline = time.monotonic() + EXTRA_PULLS_LIMIT_S
        while state["pulls"] < pulls_then + EXTRA_PULLS:
            if program.poll() is not None:
                raise Failure(f"the program ended early with status {program.returncode}")
            if time.monotonic() > deadline:
                raise Failure(f"the program stopped polling: {state['pulls'] - pulls_then} pulls "
                              f"in {EXTRA_PULLS_LIMIT_S:.0f} s after the jobs were done")
            time.sleep(0.25)
            state = server_state(base)
        # The last pull may still be printing when it is counted; wait for its
        # outcome by letting one more pull begin.
        pulls_then = state["pulls"]
        deadline = time.monotonic() + EXTRA_PULLS_LIMIT_S
        while state["pulls"] <= pulls_then and time.monotonic() < deadline:
            time.sleep(0.25)
            state = server_state(base)
        ended = datetime.datetime.now(datetime.timezone.utc)

        take_screenshot(os.path.join(args.artifacts, "e2e-window.png"))

        captures = settled_captures(capture_dir, seen, QUEUE)
        if len(captures) != 2:
            raise Failure(f"expected exactly 2 prints on {QUEUE}, found {len(captures)}")
        pdfs = settled_captures(capture_dir, seen, PDF_QUEUE)
        if len(pdfs) != 1:
            raise Failure(f"expected exactly 1 print on {PDF_QUEUE}, found {len(pdfs)}")
        check_printed_pdf(read_bytes(pdfs[0][1]), 2)
        log("the PDF menu printed as the driver's PDF of 2 A4 pages")
        got_text, got_image = read_bytes(captures[0][1]), read_bytes(captures[1][1])
        if got_text != want_text:
            raise Failure("text ticket bytes differ: " + describe_difference(got_text, want_text))
        if got_image != want_image:
            raise Failure("image job bytes differ: " + describe_difference(got_image, want_image))
        log(f"capture bytes match ({len(want_text)} and {len(want_image)} bytes)")

        check_reports(state["reports"], started, ended)
        if state["queue"]:
            raise Failure(f"jobs still pending at the server: {state['queue']}")
        log("all jobs reported done once each")

        # The page's own saves must keep the mapping it was started with.
        with open(config_path, encoding="utf-8") as f:
            saved = json.load(f)
        mapping = saved.get("printerMappings", {}).get(SERVER_PRINTER)
        name = mapping.get("printerName") if isinstance(mapping, dict) else mapping
        if name != QUEUE or saved.get("domainUrl") != base:
            raise Failure(f"the saved configuration changed: {saved.get('domainUrl')!r}, {mapping!r}")
    finally:
        stop_group(program, "program")
        stop_group(server, "job server")
        if os.path.exists(program_log):
            shutil.copyfile(program_log, os.path.join(args.artifacts, "e2e-program.log"))
        shutil.rmtree(work, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the mirevale-printer binary")
    parser.add_argument("--job-server", default=os.path.join(root, "scripts", "job-server.py"))
    parser.add_argument("--artifacts", default=os.path.join(root, "tests", "artifacts"),
                        help="folder for the screenshot and the program's output")
    args = parser.parse_args()
    try:
        run(args)
    except Failure as failure:
        log("FAILED: " + str(failure))
        log_path = os.path.join(args.artifacts, "e2e-program.log")
        if os.path.exists(log_path):
            with open(log_path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            log(f"last lines of the program's output ({log_path}):")
            for line in lines[-60:]:
                print("    " + line)
        return 1
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
