"""korvanth-publish --check against servers that misbehave: it must end, in
bounded time and memory, and say what players would meet."""

import hashlib
import http.server
import os
import re
import resource
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from harness import TOOL, manifest_of  # noqa: E402
from test_publish import RELEASE, keys, make_release, publish  # noqa: E402,F401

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


class Cloaking(http.server.BaseHTTPRequestHandler):
    """One folder's manifest.txt and files/ to requests made exactly as a
    player's updater makes them, another's to every other request."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        player = self.headers["User-Agent"] == "KorvanthUpdater/1.0" and sorted(self.headers) == [
            "Connection", "Host", "User-Agent"]
        file = self.server.folders[not player] / urllib.parse.unquote(self.path[1:])
        body = file.read_bytes() if file.is_file() else b""
        self.send_response(200 if file.is_file() else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    log_message = Hostile.log_message


# A Windows program that says it is an updater built with a key of no one's.
UPDATER = (b"MZ" + bytes(58) + (64).to_bytes(4, "little") + b"PE\0\0\x4c\x01"
           + b"KORVANTH-UPDATER keys=00112233aabbccdd; server=https://patch.example.com/;\0")
EVIL = b"MZ not the studio's game"


def publish_later(release, server, seconds, *options):
    """Publishes as if seconds after the live release: the serial the tool
    last signed for server, in its own state, moved on."""
    state = next(p for p in Path(os.environ["KORVANTH_PUBLISH_STATE"]).glob("*.state")
                 if f"server\t{server.resolve()}\n" in p.read_text())
    serial = int((server / "current/files/korvanth.serial").read_text())
    state.write_text(re.sub(r"\nserial\t\d+\n", f"\nserial\t{serial + seconds - 1}\n", state.read_text()))
    assert publish(*options, release, server).returncode == 0


@pytest.fixture(scope="module")
def mirrors(tmp_path_factory, keys):
    """An origin two signed releases on, 2 h 05 min apart; mirror folders of
    its first release, of its live one with Korvanth.exe swapped and its MD5
    line rewritten, of a release expired, of an unsigned one carrying an
    updater; servers over HTTP of those. ({name: where}, {fact: value})."""
    root, sign = tmp_path_factory.mktemp("mirrors"), ["--sign", keys / "studio.pem"]
    assert publish(*sign, "--expires-in", "1s", make_release(root / "r0", RELEASE), root / "expired").returncode == 0
    expired_by = time.time() + 1
    release = make_release(root / "release", RELEASE)
    assert publish(*sign, release, root / "origin").returncode == 0
    shutil.copytree(root / "origin/current", root / "old")
    (release / "readme.txt").write_bytes(b"adios\r\n")
    publish_later(release, root / "origin", 7500, *sign)
    shutil.copytree(root / "origin/current", root / "swapped", copy_function=shutil.copyfile)
    (root / "swapped/files/Korvanth.exe").write_bytes(EVIL)
    text = (root / "swapped/manifest.txt").read_text()
    (root / "swapped/manifest.txt").write_text(re.sub(r"(?m)^\w{32}\t\d+\tKorvanth.exe\n",
                                                      manifest_of({"Korvanth.exe": EVIL}), text))
    carried = {"Korvanth.exe": b"MZ", "KorvanthUpdater.exe": UPDATER}
    make_release(root / "carrier/files", carried)
    (root / "carrier/manifest.txt").write_text(manifest_of(carried))
    old, new = (int((root / n / "files/korvanth.serial").read_text()) for n in ("old", "origin/current"))
    facts = {"old": old, "new": new, "evil": hashlib.sha256(EVIL).hexdigest(),
             "old_date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(old)),
             "new_date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(new)),
             "key": (root / "origin/current/manifest.txt").read_text().split("\t")[-2],
             "carrier": hashlib.sha256((root / "carrier/manifest.txt").read_bytes()).hexdigest()[:16]}
    places, servers = {"studio.pub": keys / "studio.pub"}, []
    for name, folders in {"cloaked": ("old", "origin/current"), "current": ("origin/current",) * 2,
                          "carrier": ("carrier",) * 2}.items():
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Cloaking)
        srv.folders, srv.daemon_threads = [root / f for f in folders], True
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        servers.append(srv)
        places["http:" + name] = f"http://127.0.0.1:{srv.server_port}/"
    time.sleep(max(0, expired_by - time.time()))
    yield {**{n: root / n for n in ("origin", "old", "swapped", "carrier", "expired")}, **places}, facts
    for srv in servers:
        srv.shutdown()
        srv.server_close()


# Each row: the server checked and the options, by their names in mirrors;
# the exit code, and what must be said.
@pytest.mark.parametrize("target, options, code, says", [
    ("swapped", [], 1, "Korvanth.exe: SHA-256 {evil}, the signed manifest says "),
    ("origin", [], 0, "release {new} of {new_date}, signed by key {key} (not verified: give --release-key)"),
    ("expired", [], 1, "manifest.txt: its signature ran out at "),
    ("old", ["--origin", "origin"], 1,
     "manifest.txt: release {old} of {old_date}: 2 h 05 min older than the origin's live release {new} of {new_date}"),
    # Players get the old release, anything else the live one.
    ("http:cloaked", ["--origin", "origin"], 1, "release {old} of {old_date}: 2 h 05 min older than"),
    ("http:current", ["--origin", "origin"], 0, "same release as the origin"),
    ("old", ["--origin", "http:current"], 1, "release {old} of {old_date}: 2 h 05 min older than"),
    ("carrier", ["--origin", "http:current"], 1,
     "unsigned release with manifest.txt SHA-256 {carrier}: not the origin's live release (release {new} of"),
    ("http:carrier", [], 0, "carries KorvanthUpdater.exe: keys 00112233aabbccdd; server https://patch.example.com/"),
    ("carrier", ["--release-key", "studio.pub"], 1, "KorvanthUpdater.exe: takes none of the keys given ({key})"),
])
def test_check_tells_which_release_players_get(mirrors, target, options, code, says):
    places, facts = mirrors

    result = publish("--check", *[places.get(arg, arg) for arg in [*options, target]])

    assert (result.returncode, says.format(**facts) in result.stdout + result.stderr) == (code, True), (
        result.stdout + result.stderr)
