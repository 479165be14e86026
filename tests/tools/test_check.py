"""korvanth-publish --check against servers that misbehave: it must end, in
bounded time and memory, and say what players would meet."""

import http.server
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from harness import TOOL  # noqa: E402

LINE = b"d41d8cd98f00b204e9800998ecf8427e\t0\tempty.dat\n"


class Hostile(http.server.BaseHTTPRequestHandler):
    """manifest.txt and files/ as the row's behaviour makes them."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        kind = self.server.kind
        if self.path == "/manifest.txt" and kind == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = LINE * 2000
            while not self.server.stopping:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            return
        body = self.server.manifest if self.path == "/manifest.txt" else b""
        self.send_response(200 if self.path == "/manifest.txt" or kind != "missing" else 404)
        trickles = kind == "trickle" and self.path != "/manifest.txt"
        self.send_header("Content-Length", str(len(body) + trickles))
        self.end_headers()
        self.wfile.write(body)
        while trickles and not self.server.stopping:
            time.sleep(0.2)  # the last byte never comes

    def log_message(self, *args):
        pass


@pytest.fixture
def hostile():
    servers = []

    def start(kind, manifest=b""):
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hostile)
        srv.kind, srv.manifest, srv.stopping, srv.daemon_threads = kind, manifest, False, True
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        servers.append(srv)
        return f"http://bob:s3cret@127.0.0.1:{srv.server_port}/"
    yield start
    for srv in servers:
        srv.stopping = True
        srv.shutdown()
        srv.server_close()


def manifest_of_missing(count):
    return b"".join(b"%s\t1\tm/f%03d.dat\n" % (b"0" * 32, i) for i in range(count))


# Each row: the server's behaviour (or a URL to a closed port), extra options,
# what must be said, and how many problem lines may be listed.
@pytest.mark.parametrize("kind, options, says, listed", [
    ("endless", [], "//bob:***@127.0.0.1:{port}/manifest.txt: larger than 64 MiB: players' updaters refuse", 1),
    ("trickle", ["--timeout", "3"], "empty.dat: the check's time limit (--timeout) ran out", 1),
    ("missing", [], "150 problems in all, the first 100 listed", 100),
    ("url:http://s3cret@127.0.0.1:9/", [], "http://***@127.0.0.1:9/manifest.txt: ", 1),
])
def test_checks_end_in_bounded_time_and_memory_and_say_why(tmp_path, hostile, kind, options, says, listed):
    if kind.startswith("url:"):
        target = kind[4:]
    else:
        target = hostile(kind, manifest_of_missing(150) if kind == "missing" else LINE)
    started = time.monotonic()

    port = target.rsplit(":", 1)[-1].rstrip("/")
    says = says.format(port=port)
    # Bounded memory: beyond 1 GiB of address space an allocation fails.
    result = subprocess.run([str(TOOL), "--check", *options, target], capture_output=True, text=True, timeout=60,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30)))

    took = time.monotonic() - started
    lines = result.stderr.splitlines()
    assert (result.returncode, any(says in line for line in lines)) == (1, True), (kind, result.stderr[-2000:])
    assert len(lines) == listed + (kind == "missing"), (kind, len(lines))
    assert took < 20, (kind, took)
    assert "s3cret" not in result.stderr + result.stdout
