#!/usr/bin/env python3
"""A loopback stand-in for the hosted ordering service, for whole-program tests.

Serves what the print agent asks of the service:

  GET   /api/print-jobs/pull-multiple   the pending jobs, as a JSON array
  PATCH /api/print-jobs/<id>            a job's status report (recorded)
  GET   /api/printer-details            the service's printer list
  GET   /api/test-connection            {"status": "ok"} for the right key
  GET   /files/<name>                   payload files (images, PDFs) from --files
  GET   /<username>/version.json        the update manifest of that product folder
                                        (--manifests: a JSON object of username to
                                        manifest; 404 for any other name)

Queue semantics: by default a job stays pending until a status report for it
arrives (as a service that hands out work until it is acknowledged would do), so
two overlapping polls would both receive it. With --handout once a job is handed
out by the first pull only. A job's "id" is matched against the report path by
its JSON text, or for a text id by the text itself, percent-decoded.

Like the hosted service, it answers cross-origin requests from the page's
origin (--cors-origin, default app://localhost): preflights for the key header
and the status methods, and Access-Control-Allow-Origin on every /api/ answer.
--no-cors (or the control member "cors": false) leaves those headers out, as a
service that does not know the page would.

Every request to /api/ and for a version.json is recorded (method, path, key, origin, time); every
status report is appended to --reports (JSON lines: method, path, id,
key, content_type, body as parsed JSON or as raw text under "raw_body").

Control, besides the command-line flags: POST /__control with a JSON object of
any of these members, applied in this order:
  "jobs": [...]            replace the queue
  "add_jobs": [...]        append to the queue
  "queue": {"status": 401, "body": "Unauthorized", "content_type": "text/plain"}
                           answer pulls with this instead of the queue (null: back to the queue)
  "queue_delay": secs      wait before answering a pull (a large value: a silent server)
  "report_status": code    answer status reports with this code (default 200)
  "report_delay": secs     wait before answering a status report
  "printers": [...]        the printer list
  "printers_status": code  answer the printer list with this code (default 200)
  "printers_body": text    answer the printer list with this raw text instead
  "cors": bool             answer cross-origin requests (true) or not
  "manifests": {...}       the update manifests, by username
GET /__control answers {"queue": [...], "pulls": n, "reports": [...], "requests": [...]}.

In job payloads, printer lists and manifests the text "{base}" stands for this server's
own base URL, so that a payload can point at /files/....

Prints the port it listens on (one line, a decimal number) once it is ready.
"""

import argparse
import json
import mimetypes
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.handout_once = args.handout == "once"
        self.key = args.key
        self.files = args.files
        self.reports_path = args.reports
        self.queue = load_json(args.jobs, [])
        self.printers = load_json(args.printers, [])
        self.manifests = load_json(args.manifests, {})
        self.queue_override = None
        self.queue_delay = args.queue_delay
        self.report_status = args.report_status
        self.report_delay = args.report_delay
        self.printers_status = args.printers_status
        self.printers_body = None
        self.cors = not args.no_cors
        self.cors_origin = args.cors_origin
        self.pulls = 0
        self.reports = []
        self.requests = []
        self.base = ""

    def apply(self, control):
        with self.lock:
            if "jobs" in control:
                self.queue = list(control["jobs"])
            if "add_jobs" in control:
                self.queue.extend(control["add_jobs"])
            if "queue" in control:
                self.queue_override = control["queue"]
            if "queue_delay" in control:
                self.queue_delay = float(control["queue_delay"])
            if "report_status" in control:
                self.report_status = int(control["report_status"])
            if "report_delay" in control:
                self.report_delay = float(control["report_delay"])
            if "printers" in control:
                self.printers = list(control["printers"])
            if "printers_status" in control:
                self.printers_status = int(control["printers_status"])
            if "printers_body" in control:
                self.printers_body = control["printers_body"]
            if "cors" in control:
                self.cors = bool(control["cors"])
            if "manifests" in control:
                self.manifests = dict(control["manifests"])


def load_json(path, default):
    if not path:
        return default
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def id_segment(job_id):
    if isinstance(job_id, str):
        return job_id
    return json.dumps(job_id, separators=(",", ":"))


def with_base(value, base):
    return json.loads(json.dumps(value).replace("{base}", base))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "job-server"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    @property
    def state(self):
        return self.server.state

    def reply(self, status, body=b"", content_type="application/json"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_cors_headers()
        if status == 204:
            self.end_headers()
            return
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_cors_headers(self):
        origin = self.headers.get("Origin")
        with self.state.lock:
            allowed = self.state.cors and origin is not None and origin == self.state.cors_origin
        if allowed:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")

    def record_request(self, method, path):
        if not (path.startswith("/api/") or path.endswith("/version.json")):
            return
        record = {"method": method, "path": path, "key": self.headers.get("X-MIREVALE-KEY"),
                  "origin": self.headers.get("Origin"), "time": time.time()}
        with self.state.lock:
            self.state.requests.append(record)

    def do_OPTIONS(self):
        path = urllib.parse.urlsplit(self.path).path
        self.record_request("OPTIONS", path)
        with self.state.lock:
            cors = self.state.cors
        if cors and path.startswith("/api/"):
            self.send_response(204)
            self.send_cors_headers()
            self.send_header("Access-Control-Allow-Methods", "GET, PATCH, OPTIONS")
            self.send_header("Access-Control-Allow-Headers", "X-MIREVALE-KEY, Content-Type")
            self.send_header("Access-Control-Max-Age", "0")
            self.end_headers()
            return None
        return self.reply(405, "Method Not Allowed", "text/plain")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def key_refused(self):
        if self.state.key is not None and self.headers.get("X-MIREVALE-KEY") != self.state.key:
            self.reply(401, "Unauthorized", "text/plain")
            return True
        return False

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        st = self.state
        self.record_request("GET", path)
        if path == "/__control":
            with st.lock:
                snapshot = {"queue": st.queue, "pulls": st.pulls, "reports": st.reports, "requests": st.requests}
                body = json.dumps(snapshot)
            return self.reply(200, body)
        if path.startswith("/files/"):
            return self.serve_file(path[len("/files/"):])
        if path == "/api/print-jobs/pull-multiple":
            return self.pull()
        if path == "/api/test-connection":
            if self.key_refused():
                return None
            return self.reply(200, json.dumps({"status": "ok"}))
        if path == "/api/printer-details":
            if self.key_refused():
                return None
            with st.lock:
                status, raw, printers = st.printers_status, st.printers_body, st.printers
            if raw is not None:
                return self.reply(status, raw)
            return self.reply(status, json.dumps(with_base(printers, st.base)))
        if path.endswith("/version.json"):
            return self.manifest(path[1:-len("/version.json")])
        if path == "/":
            return self.reply(200, "ok", "text/plain")
        return self.reply(404, "Not Found", "text/plain")

    def manifest(self, username):
        st = self.state
        with st.lock:
            found = st.manifests.get(urllib.parse.unquote(username))
        if found is None:
            return self.reply(404, "Not Found", "text/plain")
        return self.reply(200, json.dumps(with_base(found, st.base)))

    def pull(self):
        st = self.state
        with st.lock:
            st.pulls += 1
            delay = st.queue_delay
        if delay:
            time.sleep(delay)
        if self.key_refused():
            return None
        with st.lock:
            override = st.queue_override
            jobs = list(st.queue)
            if st.handout_once:
                st.queue = []
        if override is not None:
            return self.reply(int(override.get("status", 200)), override.get("body", ""),
                              override.get("content_type", "application/json"))
        if not jobs:
            return self.reply(204)
        return self.reply(200, json.dumps(with_base(jobs, st.base)))

    def do_PATCH(self):
        path = urllib.parse.urlsplit(self.path).path
        self.record_request("PATCH", path)
        prefix = "/api/print-jobs/"
        if not path.startswith(prefix):
            return self.reply(404, "Not Found", "text/plain")
        st = self.state
        raw = self.read_body()
        job_id = urllib.parse.unquote(path[len(prefix):])
        record = {
            "method": "PATCH",
            "path": path,
            "id": job_id,
            "key": self.headers.get("X-MIREVALE-KEY"),
            "content_type": self.headers.get("Content-Type"),
        }
        try:
            record["body"] = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            record["raw_body"] = raw.decode("utf-8", "replace")
        with st.lock:
            st.reports.append(record)
            if st.reports_path:
                with open(st.reports_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(record) + "\n")
            st.queue = [j for j in st.queue
                        if not (isinstance(j, dict) and "id" in j and id_segment(j["id"]) == job_id)]
            status, delay = st.report_status, st.report_delay
        if delay:
            time.sleep(delay)
        return self.reply(status, "{}")

    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path != "/__control":
            return self.reply(404, "Not Found", "text/plain")
        try:
            control = json.loads(self.read_body().decode("utf-8") or "{}")
            self.state.apply(control)
        except (ValueError, TypeError, AttributeError) as e:
            return self.reply(400, json.dumps({"error": str(e)}))
        return self.reply(200, "{}")

    def serve_file(self, name):
        folder = self.state.files
        name = urllib.parse.unquote(name)
        if not folder or "/" in name or name in ("", ".", ".."):
            return self.reply(404, "Not Found", "text/plain")
        full = os.path.join(folder, name)
        if not os.path.isfile(full):
            return self.reply(404, "Not Found", "text/plain")
        with open(full, "rb") as f:
            data = f.read()
        content_type = mimetypes.guess_type(name)[0] or "application/octet-stream"
        return self.reply(200, data, content_type)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--jobs", help="JSON file holding the initial queue (an array)")
    parser.add_argument("--printers", help="JSON file holding the printer list")
    parser.add_argument("--files", help="folder served under /files/")
    parser.add_argument("--manifests", help="JSON file holding the update manifests, by username")
    parser.add_argument("--reports", help="JSON-lines file that receives every status report")
    parser.add_argument("--key", help="when set, requests without this X-MIREVALE-KEY get 401")
    parser.add_argument("--handout", choices=["until-reported", "once"], default="until-reported")
    parser.add_argument("--queue-delay", type=float, default=0.0)
    parser.add_argument("--report-status", type=int, default=200)
    parser.add_argument("--report-delay", type=float, default=0.0)
    parser.add_argument("--printers-status", type=int, default=200)
    parser.add_argument("--cors-origin", default="app://localhost", help="the page origin answered across origins")
    parser.add_argument("--no-cors", action="store_true", help="answer no cross-origin request")
    args = parser.parse_args()

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.state = State(args)
    port = server.server_address[1]
    server.state.base = f"http://{args.host}:{port}"
    print(port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
