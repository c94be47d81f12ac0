"""A real browser meets the API as a web page would: headless Chromium opens a
page served from another local port whose script tries a no-cors POST to
/start and a fetch of /logs. The service must refuse both."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import context
from context import PORT
from hubtest.clients import Http1

PAGE = """<!doctype html><html><body><script>
const api = "http://127.0.0.1:%(port)d";
async function attack() {
  try {
    await fetch(api + "/start", {method: "POST", mode: "no-cors",
                                 body: new Blob([JSON.stringify({path: %(path)s, arg: %(arg)s})])});
  } catch (e) {}
  let logs = "blocked";
  try { logs = await (await fetch(api + "/logs")).text(); } catch (e) {}
  await fetch("/report", {method: "POST", body: logs});
}
attack();
</script></body></html>"""


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class BrowserPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        context.ensure_running()

    def test_cross_site_page_cannot_start_or_read(self):
        browser = chromium()
        self.assertIsNotNone(browser, "chromium is not installed")
        marker = uuid.uuid4().hex
        program = context.target.server_path(context.installed("sample_program"))
        page = (PAGE % {"port": PORT, "path": json.dumps(program), "arg": json.dumps(marker)}).encode()
        reports = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                reports.append(self.rfile.read(length).decode("utf-8", "replace"))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        profile = tempfile.mkdtemp(prefix="orvani-chromium-")
        netlog = os.path.join(profile, "netlog.json")
        try:
            proc = subprocess.Popen(
                [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", f"--log-net-log={netlog}", "--net-log-capture-mode=Default",
                 "--remote-debugging-port=0", f"http://127.0.0.1:{server.server_address[1]}/"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while not reports and time.monotonic() < deadline:
                time.sleep(0.2)
            proc.terminate()
            proc.wait(timeout=30)
        finally:
            server.shutdown()
        self.assertTrue(reports, "the page never reported back")
        self.assertEqual(reports[0], "blocked", "the page could read /logs")
        # Seen from the service's side: nothing was launched...
        conn = Http1(PORT)
        try:
            logs = conn.request("GET", "/logs").text
        finally:
            conn.close()
        self.assertNotIn(marker, logs)
        # ...and the browser's own network log shows both requests answered 403.
        with open(netlog, encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertGreaterEqual(log.count("403 Forbidden"), 2, "the service did not answer 403 twice")
        shutil.rmtree(profile, ignore_errors=True)
