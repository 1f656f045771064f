#!/usr/bin/env python3
"""Checks scripts/job-server.py, the stand-in service of the whole-program tests:
queue semantics, report recording, control, error modes, payload files and
update manifests."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "job-server.py")


class JobServer:
    def __init__(self, *args, jobs=None, printers=None, manifests=None):
        self.dir = tempfile.TemporaryDirectory()
        self.reports = os.path.join(self.dir.name, "reports.jsonl")
        files = os.path.join(self.dir.name, "files")
        os.mkdir(files)
        with open(os.path.join(files, "logo.png"), "wb") as f:
            f.write(b"\x89PNG fake")
        argv = [sys.executable, SCRIPT, "--files", files, "--reports", self.reports, *args]
        for name, value in (("jobs", jobs), ("printers", printers), ("manifests", manifests)):
            if value is not None:
                path = os.path.join(self.dir.name, name + ".json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(value, f)
                argv += ["--" + name, path]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.dir.cleanup()

    def request(self, method, path, body=None, key=None, timeout=5):
        status, body, _ = self.exchange(method, path, body, key, timeout=timeout)
        return status, body

    def exchange(self, method, path, body=None, key=None, headers=None, timeout=5):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers or {})
        if key is not None:
            req.add_header("X-MIREVALE-KEY", key)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return res.status, res.read(), dict(res.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def recorded(self):
        with open(self.reports, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


JOBS = [
    {"id": 1, "image_path": "Soup", "printer": {"name": "Kitchen"}},
    {"id": "A 7", "image_path": "{base}/files/logo.png", "printer": {"name": "Bar"}},
]


class JobServerTest(unittest.TestCase):
    def start(self, *args, **kwargs):
        server = JobServer(*args, **kwargs)
        self.addCleanup(server.close)
        return server

    def test_jobs_stay_pending_until_reported(self):
        s = self.start(jobs=JOBS)
        status, body = s.request("GET", "/api/print-jobs/pull-multiple", key="k")
        self.assertEqual(status, 200)
        jobs = json.loads(body)
        self.assertEqual(jobs[1]["image_path"], s.base + "/files/logo.png")
        self.assertEqual(json.loads(s.request("GET", "/api/print-jobs/pull-multiple")[1]), jobs)
        self.assertEqual(s.request("PATCH", "/api/print-jobs/1", {"status": "done"}, key="k")[0], 200)
        self.assertEqual(s.request("PATCH", "/api/print-jobs/A%207", {"status": "failed", "error": "x"})[0], 200)
        self.assertEqual(s.request("GET", "/api/print-jobs/pull-multiple")[0], 204)
        recorded = s.recorded()
        self.assertEqual([(r["id"], r["key"], r["body"]) for r in recorded],
                         [("1", "k", {"status": "done"}), ("A 7", None, {"status": "failed", "error": "x"})])
        self.assertEqual(recorded[0]["content_type"], "application/json")

    def test_handout_once(self):
        s = self.start("--handout", "once", jobs=JOBS)
        self.assertEqual(s.request("GET", "/api/print-jobs/pull-multiple")[0], 200)
        self.assertEqual(s.request("GET", "/api/print-jobs/pull-multiple")[0], 204)

    def test_control_modes(self):
        s = self.start("--key", "secret")
        self.assertEqual(s.request("GET", "/api/print-jobs/pull-multiple", key="wrong"), (401, b"Unauthorized"))
        self.assertEqual(s.request("GET", "/api/print-jobs/pull-multiple", key="secret")[0], 204)
        s.request("POST", "/__control", {"add_jobs": JOBS[:1], "report_status": 500})
        self.assertEqual(json.loads(s.request("GET", "/api/print-jobs/pull-multiple", key="secret")[1]), JOBS[:1])
        self.assertEqual(s.request("PATCH", "/api/print-jobs/1", {"status": "done"})[0], 500)
        s.request("POST", "/__control", {"queue": {"status": 200, "body": "{\"jobs\": []}"}})
        self.assertEqual(s.request("GET", "/api/print-jobs/pull-multiple", key="secret"), (200, b'{"jobs": []}'))
        s.request("POST", "/__control", {"queue": None, "queue_delay": 3})
        with self.assertRaises(OSError):
            s.request("GET", "/api/print-jobs/pull-multiple", key="secret", timeout=0.5)
        state = json.loads(s.request("GET", "/__control")[1])
        self.assertEqual(state["pulls"], 5)
        self.assertEqual(len(state["reports"]), 1)

    def test_printers_and_files(self):
        printers = [{"name": "Kitchen", "printing_choice": "directPrint"}]
        s = self.start("--key", "k", printers=printers)
        self.assertEqual(json.loads(s.request("GET", "/api/printer-details", key="k")[1]), printers)
        s.request("POST", "/__control", {"printers_status": 403})
        self.assertEqual(s.request("GET", "/api/printer-details", key="k")[0], 403)
        self.assertEqual(s.request("GET", "/files/logo.png"), (200, b"\x89PNG fake"))
        self.assertEqual(s.request("GET", "/files/missing.png")[0], 404)
        self.assertEqual(s.request("GET", "/files/..%2Fjobs.json")[0], 404)

    def test_update_manifests_by_username(self):
        manifest = {"version": "2.1.0", "downloads": {"windows": {"url": "{base}/files/setup.exe"}}}
        s = self.start(manifests={"mirevale": manifest})
        status, body = s.request("GET", "/mirevale/version.json")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body),
                         {"version": "2.1.0", "downloads": {"windows": {"url": s.base + "/files/setup.exe"}}})
        self.assertEqual(s.request("GET", "/other/version.json")[0], 404)
        s.request("POST", "/__control", {"manifests": {"other": {"version": "3.0.0"}}})
        self.assertEqual(s.request("GET", "/mirevale/version.json")[0], 404)
        self.assertEqual(json.loads(s.request("GET", "/other/version.json")[1]), {"version": "3.0.0"})
        requests = json.loads(s.request("GET", "/__control")[1])["requests"]
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("GET", "/mirevale/version.json"), ("GET", "/other/version.json"),
                          ("GET", "/mirevale/version.json"), ("GET", "/other/version.json")])

    def test_connection_test_and_cross_origin_answers(self):
        s = self.start("--key", "k")
        page = {"Origin": "app://localhost"}
        preflight = {**page, "Access-Control-Request-Method": "GET",
                     "Access-Control-Request-Headers": "x-mirevale-key"}
        cors_headers = ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers")

        def allowed(headers):
            return tuple(headers.get(name) for name in cors_headers)

        status, _, headers = s.exchange("OPTIONS", "/api/test-connection", headers=preflight)
        self.assertEqual((status, allowed(headers)),
                         (204, ("app://localhost", "GET, PATCH, OPTIONS", "X-MIREVALE-KEY, Content-Type")))
        cases = [
            # key, origin headers, status, body, Access-Control-Allow-Origin
            ("k", page, 200, b'{"status": "ok"}', "app://localhost"),
            ("wrong", page, 401, b"Unauthorized", "app://localhost"),
            ("k", {"Origin": "https://evil.example"}, 200, b'{"status": "ok"}', None),
            ("k", {}, 200, b'{"status": "ok"}', None),
        ]
        for key, headers, want_status, want_body, want_origin in cases:
            status, body, answer = s.exchange("GET", "/api/test-connection", key=key, headers=headers)
            self.assertEqual((status, body, answer.get("Access-Control-Allow-Origin")),
                             (want_status, want_body, want_origin), (key, headers))

        s.request("POST", "/__control", {"cors": False})
        status, _, headers = s.exchange("OPTIONS", "/api/test-connection", headers=preflight)
        self.assertEqual((status, allowed(headers)), (405, (None, None, None)))
        status, _, headers = s.exchange("GET", "/api/test-connection", key="k", headers=page)
        self.assertEqual((status, headers.get("Access-Control-Allow-Origin")), (200, None))

        requests = json.loads(s.request("GET", "/__control")[1])["requests"]
        self.assertEqual([(r["method"], r["key"], r["origin"]) for r in requests[:3]],
                         [("OPTIONS", None, "app://localhost"), ("GET", "k", "app://localhost"),
                          ("GET", "wrong", "app://localhost")])
        self.assertEqual(len(requests), 7)
        self.assertTrue(all(r["path"] == "/api/test-connection" for r in requests))


if __name__ == "__main__":
    unittest.main()
