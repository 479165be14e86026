"""korvanth-publish, the operator's release tool, run as an operator would."""

import hashlib
import os
import pty
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from harness import TOOL, manifest_of, tree  # noqa: E402


PASSPHRASE = "a studio's pass phrase"


def publish(*args, umask=None, env=None):
    """korvanth-publish as a CI job runs it: without a terminal, the passphrase of the keys made with
    --generate-key in KORVANTH_SIGN_KEY_PASSPHRASE unless env says otherwise (None: unset)."""
    assert TOOL.exists(), "build the native tree first (scripts/build.sh)"
    env = {name: value for name, value in {**os.environ, "KORVANTH_SIGN_KEY_PASSPHRASE": PASSPHRASE,
                                           **(env or {})}.items() if value is not None}
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=300, env=env,
                          start_new_session=True, preexec_fn=umask and (lambda: os.umask(umask)))


def row(args, **names):
    """A table row's arguments formatted with names, and the environment a dict among them asks for."""
    return [a.format(**names) for a in args if isinstance(a, str)], next((a for a in args if isinstance(a, dict)), {})


def make_release(root, files):
    """files: {path: bytes; an int: a sparse file of that size; a str: the
    target of a symbolic link}. Files are dated a day back, so that only what
    a test changes later counts as recently changed."""
    for path, data in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, str):
            (root / path).symlink_to(data)
            continue
        with open(root / path, "wb") as file:
            file.write(data) if isinstance(data, bytes) else file.truncate(data)
        os.utime(root / path, (time.time() - 86400,) * 2)
    return root


RELEASE = {
    "Korvanth.exe": b"MZ game",
    "data/maps/town.map": bytes(i % 251 for i in range(70_000)),
    "data/Empty.cfg": b"",
    "readme.txt": b"hola\r\n",
}


def test_publishes_the_updaters_format_links_under_their_own_names(tmp_path):
    release = make_release(tmp_path / "release", dict(RELEASE, **{
        "KorvanthUpdater.exe": b"MZ updater", "update.url": b"http://test/\n", "shared/bell.wav": b"ding",
        "data/alias.map": "maps/town.map", "sounds": "shared"}))

    result = publish(release, tmp_path / "server")

    assert result.returncode == 0, result.stderr
    expected = dict(RELEASE, **{"data/alias.map": RELEASE["data/maps/town.map"], "shared/bell.wav": b"ding",
                                "sounds/bell.wav": b"ding"})
    assert (tmp_path / "server" / "current" / "manifest.txt").read_text() == manifest_of(expected)
    live = tmp_path / "server" / "current" / "files"
    assert {str(p.relative_to(live)): p.read_bytes() for p in live.rglob("*") if p.is_file()} == expected
    for name in ["KorvanthUpdater.exe", "update.url"]:
        assert f"note: {name} is not published" in result.stderr
    assert publish("--check", tmp_path / "server").returncode == 0
    # Progress on a terminal only, and not with --quiet.
    assert "publishing" not in result.stderr
    for quiet in [[], ["--quiet"]]:
        leader, follower = pty.openpty()
        subprocess.run([str(TOOL), *quiet, "--rehash", str(release), str(tmp_path / "server")], stderr=follower)
        os.close(follower)
        shown = b""
        try:  # all of it: a read may end at any line, and the end reads as EIO
            while chunk := os.read(leader, 65536):
                shown += chunk
        except OSError:
            pass
        assert (b"publishing 7/7 files" in shown) != bool(quiet), (quiet, shown)
        os.close(leader)


@pytest.mark.parametrize("files, named, reason", [
    ({"data/town.map.kvdl": b"x"}, "data/town.map.kvdl", "temporary download suffix"),
    ({"Korvanth.serial": b"7\n"}, "Korvanth.serial", "adds to every signed release"),
    ({"com0.dat": b"x"}, "com0.dat", "Windows device"),
    ({"100%.wav": b"x"}, "100%.wav", "start of an escape"),
    ({"canción.wav": b"x"}, "canción.wav", "non-ASCII"),
    ({"p/" + "x" * 250: b"x"}, "p/xxx", "longer than 200 bytes"),
    ({"KORVAN~1.EXE": b"x"}, "KORVAN~1.EXE", "short name"),
    ({"data/bad.": b"x"}, "data/bad.", "ending in a dot or a blank"),
    ({"what?.txt": b"x"}, "what?.txt", "Windows forbids"),
    ({"back\\slash": b"x"}, "back\\x5cslash", "Windows forbids"),
    # Told with its control characters escaped: raw, they would move the cursor or forge lines.
    ({"esc\x1b[2J\tname": b"x"}, "esc\\x1b[2J\\x09name", "control character"),
    ({"Readme.txt": b"x"}, "Readme.txt", "only by case"),
    ({"Data/a.pak": b"x"}, "Data", "only by case"),
    ({"data/loop": ".."}, "data/loop", "a loop"),
    ({"self": "self"}, "self", "loops"),
    ({"dangling.dat": "nowhere.dat"}, "dangling.dat", "link to nothing"),
    ({"key.txt": "../good/readme.txt"}, "key.txt", "leads out of the release folder, to "),
    ({"shared": "../good/data"}, "shared", "leads out of the release folder, to "),
    (None, "release", "no file to publish"),
    # 97 names for one folder of 3,000 long names: a manifest over 64 MiB from
    # sparse files of 1 TiB, which the refusal must come before reading.
    ({**{f"big/{'n' * 190}{i:04}": 1 << 40 for i in range(3000)}, **{f"l{j:02}": "big" for j in range(96)}},
     "manifest.txt", "would pass 64 MiB"),
])
def test_refuses_what_no_player_could_fetch(tmp_path, files, named, reason):
    server = tmp_path / "server"
    assert publish(make_release(tmp_path / "good", RELEASE), server).returncode == 0
    before = tree(server)
    # None: a release holding nothing but what is never published.
    files = {"KorvanthUpdater.exe": b"MZ", "update.url": b"x"} if files is None else dict(RELEASE, **files)

    result = publish(make_release(tmp_path / "release", files), server)

    assert result.returncode == 1, result.stderr
    assert f"{named}" in result.stderr and reason in result.stderr, result.stderr
    assert tree(server) == before


def test_republish_links_what_did_not_change_and_rolls_back(tmp_path):
    files = {f"data/part{i:03}.pak": f"part {i}".encode() * 100 for i in range(120)}
    files["Korvanth.exe"] = b"MZ"
    release = make_release(tmp_path / "release", files)
    server = tmp_path / "server"
    assert "121 copied, 0 unchanged" in publish(release, server).stdout

    (release / "data" / "part007.pak").write_bytes(b"patched")
    (release / "data" / "part100.pak").unlink()
    os.utime(release / "data" / "part008.pak")  # touched, not changed: read, then linked
    before = tree(server)
    dry = publish("--dry-run", "--keep", "0", release, server).stdout.splitlines()
    assert publish("--dry-run", release, tmp_path / "new").returncode == 0 and not (tmp_path / "new").exists()
    # A release folder inside the server folder, or made of its live copies, is refused.
    subprocess.run(["cp", "-al", str(server / "current" / "files"), str(tmp_path / "linked")], check=True)
    inside = [publish(release, server / p).stderr for p in ("releases", "current", "releases/000001/files")]
    assert all(f"lies inside the server folder {server} " in why for why in inside), inside
    assert "is the live release's own copy" in publish(tmp_path / "linked", server).stderr
    assert tree(server) == before
    assert {"copy data/part007.pak", "link data/part006.pak", "link data/part008.pak", "remove data/part100.pak",
            "remove release 000001"} < set(dry)
    result = publish(release, server)

    assert "published 120 files" in result.stdout and "1 copied, 119 unchanged" in result.stdout
    first, second = server / "releases" / "000001" / "files", server / "current" / "files"
    assert (second / "data" / "part007.pak").read_bytes() == b"patched"
    assert not (second / "data" / "part100.pak").exists()
    assert (first / "data/part001.pak").stat().st_ino == (second / "data/part001.pak").stat().st_ino
    assert "nothing changed" in publish(release, server).stdout

    assert publish("--rollback", server).returncode == 0
    assert (server / "current" / "files" / "data" / "part100.pak").exists()
    assert publish("--rollback", server).returncode == 1
    assert publish("--check", server).returncode == 0

    for version in range(4):
        (release / "Korvanth.exe").write_text(f"v{version}")
        assert publish("--keep", "2", release, server).returncode == 0
    assert sorted(p.name for p in (server / "releases").iterdir()) == ["000004", "000005", "000006"]
    assert publish("--rollback", server).returncode == 0 and os.readlink(server / "current") == "releases/000005"
    size = str(sum(p.stat().st_size for p in release.rglob("*") if p.is_file()))  # Korvanth.exe: 2 bytes in each
    listed = [line.split() for line in publish("--list", server).stdout.splitlines()[1:]]
    assert [(row[0], row[3], row[4], row[5:]) for row in listed] == [
        ("000004", "120", size, ["unsigned"]), ("000005", "120", size, ["unsigned", "live"]),
        ("000006", "120", size, ["unsigned"])]


def same_size_and_time(release, server):
    """Other bytes, the size and time kept (as touch -d can): only the ctime moved."""
    before = (release / "readme.txt").stat()
    (release / "readme.txt").write_bytes(b"HOLA\r\n")
    os.utime(release / "readme.txt", ns=(before.st_atime_ns, before.st_mtime_ns))


def changed_within_the_second(release, server):
    """Stamped later than the publish that read it (here, by a clock ahead)."""
    os.utime(release / "readme.txt", (time.time() + 3600,) * 2)
    publish(release, server)


def on_sshfs(release, server):
    """The release read over sshfs (whose change times are the modification
    times), then a same-size change with the modification time put back, as
    rsync -t, cp -p, tar or unzip make it."""
    mounted = release.parent / "mounted"
    mounted.mkdir()
    (here, there), (back, forth) = os.pipe(), os.pipe()
    subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=here, stdout=forth)
    subprocess.Popen(["sshfs", "-o", "passive", "-f", f":{release}", str(mounted)], stdin=back, stdout=there)
    for fd in (here, there, back, forth):
        os.close(fd)
    while not os.path.ismount(mounted):
        time.sleep(0.05)
    publish(mounted, server)
    same_size_and_time(mounted, server)
    return mounted, server


def publish_cut_short(release, server):
    """What a publish killed while linking leaves; linking moved the live copies' change times."""
    leftover = server / "releases" / ".incoming-000002"
    leftover.mkdir()
    for i, live in enumerate(p for p in (server / "current" / "files").rglob("*") if p.is_file()):
        os.link(live, leftover / str(i))


# What a republish reads again, and what it copies, after each kind of change;
# a change may move the release or server folder (it returns both).
@pytest.mark.parametrize("change, options, copied, read", [
    (None, [], 0, 0), (same_size_and_time, [], 1, 1), (changed_within_the_second, [], 0, 1),
    # the live copy replaced by an equal one, the index cut short
    (lambda r, s: os.replace(shutil.copy(s / "current/files/readme.txt", s), s / "current/files/readme.txt"), [], 1, 1),
    # Without a usable index every file is read, and those whose live copy has their digest are linked.
    (None, ["--rehash"], 0, 4), (lambda r, s: os.truncate(s / ".publish-index", 100), [], 0, 4),
    (lambda r, s: os.unlink(s / ".publish-index"), [], 0, 4),
    (publish_cut_short, [], 0, 0),
    (lambda r, s: (shutil.copytree(r, r.parent / "copy", symlinks=True), s), [], 0, 4),
    (lambda r, s: (r, shutil.copytree(s, s.parent / "copy", symlinks=True)), [], 0, 4), (on_sshfs, [], 1, 4),
])
def test_republish_reads_what_may_have_changed(tmp_path, change, options, copied, read):
    release, server = make_release(tmp_path / "release", RELEASE), tmp_path / "server"
    assert publish(release, server).returncode == 0
    try:
        release, server = (change and change(release, server)) or (release, server)

        result = publish(*options, release, server)

        assert f": {copied} copied, {4 - copied} unchanged, {read} read\n" in result.stdout, result.stdout
        published = {p: (release / p).read_bytes() for p in RELEASE}
        assert (server / "current" / "manifest.txt").read_text() == manifest_of(published)
        assert publish("--check", server).returncode == 0
    finally:
        subprocess.run(["fusermount3", "-u", str(tmp_path / "mounted")], capture_output=True)


@pytest.mark.parametrize("mode, umask, published", [
    (0o4755, 0o022, 0o555), (0o7777, 0o022, 0o555), (0o666, 0o022, 0o444), (0o777, 0o022, 0o555),
    (0o600, 0o022, 0o444), (0o000, 0o022, 0o444), (0o644, 0o027, 0o444),
])
def test_published_modes_never_come_from_the_source(tmp_path, mode, umask, published):
    release, server = make_release(tmp_path / "release", RELEASE), tmp_path / "server"
    game = release / "Korvanth.exe"
    os.chown(game, 1234, 1234)
    game.chmod(mode)
    first = published
    for fixed in [None, 0o644]:  # the operator fixes the mode and publishes again
        if fixed:
            game.chmod(fixed)
        result = publish(release, server, umask=umask)
        assert result.returncode == 0 and ("readable by nobody" in result.stderr) == (not fixed and not mode & 0o444)
        live = server / os.readlink(server / "current")
        for path in [server, server / "releases", live, *live.rglob("*")]:
            want = 0o755 if path.is_dir() else published if path.name == "Korvanth.exe" else 0o444
            assert (oct(path.stat().st_mode & 0o7777), path.stat().st_uid) == (oct(want), os.getuid()), path
        published = 0o444
    # A new mode is a new copy: the earlier release keeps its own.
    assert oct((server / "releases/000001/files/Korvanth.exe").stat().st_mode & 0o7777) == oct(first)


def test_files_changing_while_published_go_live_as_read(tmp_path):
    files = dict(RELEASE, **{"data/part.pak": bytes(4 << 20), "alias.pak": "data/part.pak"})
    release, server = make_release(tmp_path / "release", files), tmp_path / "server"
    running = [True]

    def change():  # appends, and rewrites in place at the same size
        with open(release / "data/part.pak", "r+b") as part:
            while running[0]:
                os.pwrite(part.fileno(), os.urandom(4096), part.seek(0, os.SEEK_END))
                os.pwrite(part.fileno(), os.urandom(4096), random.randrange(part.tell()))
                time.sleep(0.0005)
    changer = threading.Thread(target=change)
    changer.start()
    try:
        for delay in [0, 0.001, 0.01, 0.05, 0.1]:
            time.sleep(delay)
            assert publish(release, server).returncode == 0
            check = publish("--check", server)
            assert check.returncode == 0, (delay, check.stderr)
    finally:
        running[0] = False
        changer.join()


def test_switch_comes_after_the_sync_and_before_any_pruning(tmp_path):
    """After a power cut the release current names must be on disk, and with
    --keep 0 the old live release must stay until the switch."""
    release, server = make_release(tmp_path / "release", RELEASE), tmp_path / "server"
    assert publish(release, server).returncode == 0
    (release / "readme.txt").write_bytes(b"adios\r\n")
    trace = tmp_path / "trace"

    subprocess.run(["strace", "-f", "-y", "-o", str(trace), "-e", "trace=syncfs,sync,rename,renameat,renameat2,"
                    "unlink,unlinkat,rmdir", str(TOOL), "--keep", "0", str(release), str(server)], check=True)

    calls = trace.read_text().splitlines()
    switch = next(i for i, call in enumerate(calls) if ".current.new" in call and "rename" in call)
    assert any(call.split("(")[0].split()[-1] in ("syncfs", "sync") for call in calls[:switch]), calls
    assert not [call for call in calls[:switch] if "releases/000001" in call], calls
    assert [call for call in calls[switch:] if "releases/000001" in call] and not (server / "releases/000001").exists()


@pytest.mark.parametrize("step", ["publish", "--rollback"])
@pytest.mark.parametrize("name, plant, code, says", [
    (".publish.lock", "link", 2, "is a symbolic link"), (".publish.lock", "fifo", 2, "is not a regular file"),
    (".publish.lock", "gone", 0, ""), (".publish-index", "link", 0, ""), (".current.new", "link", 0, ""),
    ("../purge.txt", "link", 0, ""), ("../purge.txt", "fifo", 2, "is not a regular file"),
    ("../none/purge.txt", None, 2, "No such file"), ("../full/purge.txt", "full", 3, "is live, but the purge list"),
])
def test_planted_names_are_never_followed_and_the_exit_code_says_what_is_live(tmp_path, step, name, plant, code,
                                                                                 says):
    release, server, victim = make_release(tmp_path / "release", RELEASE), tmp_path / "server", tmp_path / "victim"
    for readme in (b"hola\r\n", b"adios\r\n")[:1 + (step != "publish")]:
        (release / "readme.txt").write_bytes(readme)
        assert publish(release, server).returncode == 0
    (release / "readme.txt").write_bytes(b"otra\r\n")
    victim.write_bytes(b"victim")
    planted = server / name
    if plant == "full":  # room for the list's empty file, none for its lines
        planted.parent.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", str(planted.parent)], check=True)
        (planted.parent / "filler").write_bytes(b"x" * 4096)
    elif plant:
        planted.unlink(missing_ok=True)
        planted.symlink_to(victim) if plant == "link" else os.mkfifo(planted) if plant == "fifo" else None
    live = os.readlink(server / "current")
    try:
        target = [step, server] if step != "publish" else [release, server]
        result = publish("--purge-list", tmp_path / "purge.txt" if "purge" not in name else planted, *target)
    finally:
        subprocess.run(["umount", str(tmp_path / "full")], capture_output=True)

    assert (result.returncode, says in result.stderr) == (code, True), result.stderr
    assert victim.read_bytes() == b"victim" and (os.readlink(server / "current") != live) == (code in (0, 3))
    assert publish("--check", server).returncode == 0


def test_files_swapped_for_links_or_the_release_retargeted_during_a_publish(tmp_path):
    """Each publish gives exactly a release as it was scanned, or refuses
    naming the file; never a mix of two builds, never a file from outside."""
    rng = random.Random(11)
    builds = {name: {**{f"data/part{i}.pak": name.encode() * (4 << 20) for i in range(8)}, "Korvanth.exe": b"MZ"}
              for name in ("a", "b")}
    for name, files in builds.items():
        make_release(tmp_path / name, files)
    secret = tmp_path / "secret.key"
    secret.write_bytes(b"SECRET")
    latest, server = tmp_path / "latest", tmp_path / "server"
    latest.symlink_to("a")
    started = time.monotonic()
    assert publish("--rehash", latest, server).returncode == 0
    took = time.monotonic() - started
    for round in range(20):
        swapped = tmp_path / "a" / "data/part7.pak"  # read last
        proc = subprocess.Popen([str(TOOL), "--quiet", "--rehash", str(latest), str(server)], stderr=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, text=True)
        time.sleep(rng.uniform(0, took))
        (tmp_path / "next").symlink_to(secret if round % 2 else "b")
        os.replace(tmp_path / "next", swapped if round % 2 else latest)
        code, why = proc.wait(), proc.stderr.read()

        served = (server / "current" / "manifest.txt").read_text()
        assert code == 0 or (code == 1 and "data/part7.pak: " in why), (round, code, why)
        assert served in (manifest_of(builds["a"]), manifest_of(builds["b"])), round
        assert publish("--check", server).returncode == 0
        swapped.unlink()
        swapped.write_bytes(builds["a"]["data/part7.pak"])
        os.replace(latest, tmp_path / "gone") if not round % 2 else None
        (tmp_path / "gone").unlink(missing_ok=True)
        latest.symlink_to("a") if not latest.exists() else None


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Key pairs as openssl makes them: studio and other (3072 bits), short (2048), NAME.pem and NAME.pub; and
    made.pem and made.pub.pem, made as the guide makes a key (--generate-key), encrypted with PASSPHRASE."""
    folder = tmp_path_factory.mktemp("keys")
    for name, bits in (("studio", 3072), ("other", 3072), ("short", 2048)):
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}", "-out",
                        str(folder / f"{name}.pem")], check=True, capture_output=True)
        (folder / f"{name}.pem").chmod(0o600)
        subprocess.run(["openssl", "pkey", "-in", str(folder / f"{name}.pem"), "-pubout", "-out",
                        str(folder / f"{name}.pub")], check=True)
    made = publish("--generate-key", folder / "made.pem")
    key_id = publish("--key-id", folder / "made.pub.pem").stdout
    assert made.stdout.startswith(f"key {key_id.strip()}: ") and publish("--key-id", folder / "made.pem").stdout == key_id
    assert (folder / "made.pem").stat().st_mode & 0o777 == 0o600 and "ENCRYPTED" in (folder / "made.pem").read_text()
    # Never over a key, nor through a link.
    (folder / "link.pem").symlink_to("nowhere.pem")
    again = [publish("--generate-key", folder / name) for name in ("made.pem", "link.pem")]
    assert [(r.returncode, "exists: a key is never overwritten" in r.stderr) for r in again] == [(2, True)] * 2
    assert not (folder / "nowhere.pem").exists() and not (folder / "link.pub.pem").exists()
    return folder


def served(server, path=None):
    """The live manifest, or the line of path in it."""
    text = (server / "current" / "manifest.txt").read_text()
    return text if path is None else next(line for line in text.splitlines() if line.endswith("\t" + path))


def test_signed_releases_publish_check_roll_back_and_sign_again(tmp_path, keys):
    release, server = make_release(tmp_path / "release", RELEASE), tmp_path / "server"
    studio, other = ["--release-key", keys / "studio.pub"], ["--release-key", keys / "other.pub"]
    sign = ["--sign", keys / "studio.pem"]
    for options in ([], sign):  # an unsigned release first, then a signed one
        assert publish(*options, release, server).returncode == 0
    hola = served(server, "readme.txt")
    (release / "readme.txt").write_bytes(b"adios\r\n")
    # The SHA-256 of the others comes from the index: one file read.
    assert ": 1 copied, 3 unchanged, 1 read" in publish(*sign, release, server).stdout
    command = ["--sign-command", f"openssl dgst -sha256 -sign {keys / 'studio.pem'}"]
    assert "nothing changed" in publish(*command, *studio, release, server).stdout
    key_id = publish("--list", server).stdout.splitlines()[-1].split()[5]
    # The key as --key-id tells it of its public and private halves, and of updaters built with it or without.
    header = b"MZ" + bytes(58) + (64).to_bytes(4, "little") + b"PE\0\0\x4c\x01"
    (tmp_path / "keyed.exe").write_bytes(header + f"KORVANTH-UPDATER keys={key_id}; server=https://p.example/;\0".encode())
    (tmp_path / "plain.exe").write_bytes(header)
    shown = [publish("--key-id", path) for path in (keys / "studio.pub", keys / "studio.pem", tmp_path / "keyed.exe",
                                                     tmp_path / "plain.exe")]
    assert [(r.returncode, r.stdout) for r in shown] == [(0, f"{key_id}\n")] * 2 + [
        (0, f"keys {key_id}; server https://p.example/\n"), (1, "")]
    assert "plain.exe: is not a KorvanthUpdater.exe built with release keys" in shown[3].stderr
    # A real keyed build tells the keys it takes, in the order built in, and its server.
    built = REPO / "build" / "x86_64" / "tests"
    ids = [publish("--key-id", built / "release-keys" / f"{name}.pub.pem").stdout.strip() for name in ("studio", "next")]
    assert publish("--key-id", built / "RotatingUpdater.exe").stdout == \
        f"keys {ids[0]}, {ids[1]}; server https://patch.korvanth.example/client/\n"
    assert publish("--check", *studio, server).returncode == 0
    assert (publish("--check", *other, *studio, server).returncode, publish("--check", *other, server).returncode) == (0, 1)
    assert f"signed by key {key_id}, none of the keys given" in publish("--check", *other, server).stderr
    serial = int((server / "current/files/korvanth.serial").read_text())
    # A rollback on a signed server is a new release of the earlier files,
    # signed anew with a higher serial; without a signer it changes nothing.
    assert "give --sign KEY" in publish("--rollback", server).stderr
    assert publish("--rollback", *sign, "--expires-in", "2h", server).returncode == 0
    assert served(server, "readme.txt") == hola and publish("--check", *studio, server).returncode == 0
    assert int((server / "current/files/korvanth.serial").read_text()) > serial
    # No release older than an unsigned one to sign anew.
    assert "cannot be signed anew on its word" in publish("--rollback", *sign, server).stderr
    # Signing again changes manifest.txt alone: the files and serial stay.
    purge, before = tmp_path / "purge.txt", served(server)
    assert publish("--resign", *sign, "--purge-list", purge, server).returncode == 0
    after = served(server).splitlines()
    assert purge.read_text() == "manifest.txt\n" and after[1] != before.splitlines()[1]
    assert [after[0]] + after[2:-1] == [before.splitlines()[0]] + before.splitlines()[2:-1]
    rotated = publish("--sign", keys / "other.pem", "--new-key", release, server)
    assert rotated.returncode == 0 and f"in place of key {key_id}" in rotated.stdout, rotated.stderr


def test_a_release_signed_where_no_network_reaches(tmp_path, keys):
    release, server, to_sign = make_release(tmp_path / "release", RELEASE), tmp_path / "server", tmp_path / "to-sign"
    assert publish("--sign", keys / "studio.pem", release, server).returncode == 0
    before = served(server)
    make_release(release, {"readme.txt": b"offline\r\n"})
    staged = publish("--stage", to_sign, "--release-key", keys / "studio.pub", release, server)
    assert staged.returncode == 0 and served(server) == before, staged.stderr
    # Signed with another key it does not go live; with its own it does.
    for key, code in (("other", 1), ("studio", 0)):
        assert publish("--sign-staged", keys / f"{key}.pem", to_sign).returncode == 0
        assert publish("--go-live", f"{to_sign}.sig", server).returncode == code
    assert served(server, "readme.txt").startswith(hashlib.md5(b"offline\r\n").hexdigest())
    # Signed again the same way: the serial stays, the expiry moves.
    before = served(server).splitlines()
    assert publish("--resign", "--stage", to_sign, "--release-key", keys / "studio.pub", "--expires-in", "9d",
                   server).returncode == 0 and served(server).splitlines() == before
    assert publish("--sign-staged", keys / "studio.pem", to_sign).returncode == 0
    assert publish("--go-live", f"{to_sign}.sig", server).returncode == 0
    assert served(server).splitlines()[0] == before[0] and served(server).splitlines()[1] != before[1]
    assert publish("--check", "--release-key", keys / "studio.pub", server).returncode == 0


def moved_to_a_copy_of(release_id):
    """current pointed at a copy of an older release under a newer number."""
    def move(server):
        shutil.copytree(server / f"releases/{release_id:06d}", server / "releases/000009", symlinks=True)
        (server / "next").symlink_to("releases/000009")
        os.replace(server / "next", server / "current")
    return move


# What a signed rollback or re-signing refuses, nothing changed: releases a
# server folder's other writers made up, a state that knows nothing of the
# folder, a carried updater that would not take a new key.
@pytest.mark.parametrize("name, tamper, args, says", [
    ("release 1 put under the number rollback goes to", lambda server: (shutil.rmtree(
        server / "releases/000002"), shutil.copytree(server / "releases/000001", server / "releases/000002")),
     ["--rollback"], "cannot be signed anew on its word"),
    ("current moved forward to a copy of release 1", moved_to_a_copy_of(1), ["--resign"], "changed by someone else"),
    ("current moved forward, then a rollback", moved_to_a_copy_of(1), ["--rollback"], "changed by someone else"),
    ("no state of the tool's", None, ["--rollback", {"KORVANTH_PUBLISH_STATE": "{tmp}/empty"}], "has no record"),
    ("the carried updater takes only the old key", None, ["--resign", "--new-key", "{next}"], "which signs this release"),
])
def test_signed_rollbacks_and_resigns_refuse_what_they_did_not_make(tmp_path, name, tamper, args, says):
    keys = REPO / "build" / "x86_64" / "tests"
    release, server = make_release(tmp_path / "release", RELEASE), tmp_path / "server"
    studio = ["--sign", keys / "release-keys" / "studio.pem"]
    for version in range(3):
        make_release(release, {"readme.txt": f"v{version}".encode()})
        assert publish(*studio, "--updater", keys / "SignedUpdater.exe", release, server).returncode == 0
    if tamper:
        tamper(server)
    before = tree(server)
    args, env = row(args, tmp=tmp_path, next=keys / "release-keys" / "next.pem")
    signer = ["--sign", args.pop()] if "--new-key" in args else studio

    result = publish(*args, *signer, server, env=env)

    assert (result.returncode, says in result.stderr) == (1, True), result.stderr
    assert tree(server) == before


def rewrite_index(server, path, stamp_of, digests_of, md5_only):
    """What someone who can write the server folder does to .publish-index:
    path's entry given the stamp of the copy stamp_of (unless None) and the
    digests (or the MD5 alone) of the file digests_of, its checksum made
    again."""
    index = server / ".publish-index"
    lines = index.read_text().splitlines(keepends=True)[:-1]
    for i, line in enumerate(lines):
        fields = line.split(" ")
        if line.endswith("\t" + path + "\n"):
            if stamp_of is not None:
                s = os.lstat(stamp_of)
                fields[7:14] = map(str, (s.st_dev, s.st_ino, oct(s.st_mode)[2:], s.st_uid, s.st_size, s.st_mtime_ns,
                                         s.st_ctime_ns))
            data = digests_of.read_bytes()
            md5, sha256, _ = fields[14].split("\t")
            fields[14] = f"{hashlib.md5(data).hexdigest()}\t{sha256 if md5_only else hashlib.sha256(data).hexdigest()}"
            fields[14] += f"\t{path}\n"
            lines[i] = " ".join(fields)
    body = "".join(lines)
    index.write_text(body + "end\t" + hashlib.md5(body.encode()).hexdigest() + "\n")


@pytest.mark.parametrize("current_moved", [True, False])
def test_a_server_folder_others_can_write_never_gets_its_word_signed(tmp_path, keys, current_moved):
    release, server = make_release(tmp_path / "release", {"Korvanth.exe": b"MZ", "a.bin": b"A0", "b.bin": b"b0"}), tmp_path / "server"
    sign = ["--sign", keys / "studio.pem"]
    assert publish(*sign, release, server).returncode == 0
    make_release(release, {"a.bin": b"A1 fix"})
    assert publish(*sign, release, server).returncode == 0
    # The fix is live as release 2; release 1 is made live again, and the
    # index made to say that a.bin is release 1's copy, A0; or only the MD5
    # in a.bin's entry is A0's, which players' updaters judge copies by.
    if current_moved:
        (server / "next").symlink_to("releases/000001")
        os.replace(server / "next", server / "current")
    a0 = server / "releases/000001/files/a.bin"
    rewrite_index(server, "a.bin", a0 if current_moved else None, a0, md5_only=not current_moved)
    time.sleep(1)
    (release / "b.bin").write_bytes(b"b1")

    result = publish(*sign, release, server)

    assert result.returncode == 0 and "\ta.bin" in served(server, "a.bin"), result.stderr
    assert served(server, "a.bin").startswith(hashlib.md5(b"A1 fix").hexdigest())
    assert (server / "releases/000002").is_dir() and ("someone else changed" in result.stderr) == current_moved


OTHER = ["--release-key", "{keys}/other.pub"]


@pytest.mark.parametrize("args, code, says", [
    (["--sign", "{keys}/public.pem"], 2, "is a public key: --sign takes the private key"),
    (["--sign", "{keys}/short.pem"], 2, "has 2048 bits"), (["--sign", "{keys}/open.pem"], 2, "mode 0644"),
    (["--sign", "{tmp}/release/key.pem"], 2, "is published or served"),
    ([{"KORVANTH_SIGN_KEY_PASSPHRASE": "not it"}, "--sign", "{keys}/made.pem"], 2, "made.pem: its passphrase is wrong"),
    ([{"KORVANTH_SIGN_KEY_PASSPHRASE": None}, "--sign", "{keys}/made.pem"], 2,
     "made.pem: is encrypted and no passphrase was given (no terminal to ask on"),
    (["--sign", "{keys}/other.pem", "--release-key", "{keys}/studio.pem"], 2,
     "studio.pem: is a private key: give its public half"),
    (["--sign-command", "cat"], 2, "--sign-command needs --release-key"),
    ([], 1, "the live release is signed"),
    # Another key than the live release's, unless it is a rotation; a key
    # pinned with --release-key that is not the signing key.
    (["--sign", "{keys}/other.pem"], 1, "if this is a key rotation, give --new-key"),
    (["--sign", "{keys}/studio.pem", *OTHER], 2, " is none of the --release-key keys ("),
    # What a signing command gives instead of a signature, told as such.
    (["--sign-command", "openssl dgst -sha256 -sign {keys}/other.pem", "--release-key", "{keys}/studio.pub"], 2,
     "--sign-command gave no signature by key "),
    (["--sign-command", "openssl dgst -sha256 -sign {keys}/short.pem", *OTHER], 2, "gave 256 bytes; a signature by key"),
    (["--sign-command", "openssl dgst -sha256 -sign {keys}/other.pem | base64", *OTHER], 2,
     "--sign-command wrote base64: write the raw signature, e.g. pipe through base64 -d"),
    (["--sign-command", "openssl dgst -sha256 -sign {keys}/other.pem | od -An -tx1", *OTHER], 2, "wrote hexadecimal"),
    (["--sign-command", "openssl dgst -sha256 -sign {keys}/other.pem -sigopt rsa_padding_mode:pss", *OTHER], 2,
     "--sign-command gave a signature with PSS padding; PKCS#1 v1.5 is needed"),
    (["--sign-command", "openssl dgst -sha256 -binary | openssl pkeyutl -sign -inkey {keys}/other.pem", *OTHER], 2,
     "--sign-command signed a bare SHA-256 without DigestInfo: sign with digest:sha256 / CKM_SHA256_RSA_PKCS"),
    (["--sign-digest-command", "openssl pkeyutl -sign -inkey {keys}/other.pem", *OTHER], 2,
     "--sign-digest-command signed the SHA-256 bare, without its DigestInfo: prepend the DigestInfo"),
    (["--sign-digest-command", "openssl dgst -sha256 -sign {keys}/other.pem", *OTHER], 2, "hashing once too often"),
    (["--sign-command", "openssl dgst -sha512 -sign {keys}/other.pem", *OTHER], 2, "signed a sha512 digest"),
    (["--sign-command", "echo other | openssl dgst -sha256 -sign {keys}/other.pem", *OTHER], 2, "signed other bytes"),
    # A command that hangs is ended with everything it started (its job holds none of the test's pipes: one
    # left alive is seen below, not waited for).
    (["--sign-command", "sleep 60 >/dev/null 2>&1 & echo $! >{tmp}/pid; wait", "--sign-timeout", "1", *OTHER], 2,
     "--sign-command did not finish within 1 s"),
    # An updater that would leave players with no release they take.
    (["--sign", "{keys}/studio.pem", "--updater", "{windows}/tests/NextUpdater.exe"], 1, "which signs this release"),
    (["--sign", "{keys}/studio.pem", "--updater", "{windows}/KorvanthUpdater.exe"], 1, "built with release keys"),
])
def test_signing_refusals(tmp_path, keys, args, code, says):
    release, server = make_release(tmp_path / "release", RELEASE), tmp_path / "server"
    assert publish("--sign", keys / "studio.pem", release, server).returncode == 0
    for name, source, mode in (("open.pem", "studio.pem", 0o644), ("public.pem", "studio.pub", 0o600)):
        shutil.copy(keys / source, keys / name)
        (keys / name).chmod(mode)
    shutil.copy(keys / "studio.pem", release / "key.pem")
    before = tree(server)
    args, env = row(args, keys=keys, tmp=tmp_path, windows=REPO / "build" / "x86_64")

    result = publish(*args, release, server, env=env)

    assert (result.returncode, says in result.stderr) == (code, True), result.stderr
    assert tree(server) == before
    pid = (tmp_path / "pid").read_text().strip() if (tmp_path / "pid").exists() else None
    assert not pid or not os.path.exists(f"/proc/{pid}") or Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z"


@pytest.fixture(scope="module")
def token(tmp_path_factory):
    """A PKCS#11 token (SoftHSM) in a folder of its own, labelled korvanth, user PIN 1234, with an RSA-3072 key
    pair made on it (id 01), its public key read out as token.pub.pem; SOFTHSM2_CONF is its softhsm2.conf."""
    folder = tmp_path_factory.mktemp("token")
    (folder / "tokens").mkdir()
    (folder / "softhsm2.conf").write_text(f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\n")
    env = dict(os.environ, SOFTHSM2_CONF=str(folder / "softhsm2.conf"))
    token = ["pkcs11-tool", "--module", "/usr/lib/softhsm/libsofthsm2.so", "--token-label", "korvanth"]
    for step in (["softhsm2-util", "--init-token", "--free", "--label", "korvanth", "--pin", "1234", "--so-pin", "5678"],
                 [*token, "--pin", "1234", "--keypairgen", "--key-type", "rsa:3072", "--id", "01"],
                 [*token, "--read-object", "--type", "pubkey", "--id", "01", "-o", str(folder / "token.pub.der")],
                 ["openssl", "pkey", "-pubin", "-inform", "DER", "-in", str(folder / "token.pub.der"), "-out",
                  str(folder / "token.pub.pem")]):
        subprocess.run(step, check=True, capture_output=True, env=env)
    return folder


# The signing commands the guide shows, as written: a key file whose passphrase comes from the environment
# (no terminal to ask on), a KMS's stand-in that signs the SHA-256 it is given, and a token signing that
# SHA-256 with CKM_RSA_PKCS, its DigestInfo (30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20)
# put in front. Debian 12's pkcs11-tool signs what its one read gets: dd hands it all 51 bytes in one write.
@pytest.mark.parametrize("option, command, public", [
    ("--sign-command", "openssl dgst -sha256 -sign {keys}/made.pem -passin env:KORVANTH_SIGN_KEY_PASSPHRASE",
     "{keys}/made.pub.pem"),
    ("--sign-digest-command", "openssl pkeyutl -sign -inkey {keys}/made.pem -passin env:KORVANTH_SIGN_KEY_PASSPHRASE "
     "-pkeyopt digest:sha256", "{keys}/made.pub.pem"),
    ("--sign-digest-command", "{ echo MDEwDQYJYIZIAWUDBAIBBQAEIA== | base64 -d; cat; } | dd bs=51 iflag=fullblock "
     "status=none | pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label korvanth "
     "--pin env:KORVANTH_TOKEN_PIN --id 01 --sign --mechanism RSA-PKCS", "{token}/token.pub.pem"),
])
def test_signing_commands_as_the_guide_writes_them(tmp_path, keys, token, option, command, public):
    release, server = make_release(tmp_path / "release", RELEASE), tmp_path / "server"
    public = public.format(keys=keys, token=token)
    env = {"SOFTHSM2_CONF": str(token / "softhsm2.conf"), "KORVANTH_TOKEN_PIN": "1234"}

    result = publish(option, command.replace("{keys}", str(keys)), "--release-key", public, release, server, env=env)

    assert result.returncode == 0, result.stderr
    assert f"signed by key {publish('--key-id', public).stdout.strip()}" in result.stdout
    assert publish("--check", "--release-key", public, server).returncode == 0


URL = "https://op:secret@cdn.example/k/"


@pytest.mark.parametrize("args, code, message", [
    (["--help"], 0, "usage: korvanth-publish"), (["--version"], 0, "korvanth-publish 1."),
    ([], 2, "publishing takes RELEASE_DIR and SERVER_DIR (0 given)"),
    (["--bogus", "a", "b"], 2, "unknown option --bogus"), (["--check"], 2, "--check takes SERVER_DIR or URL"),
    (["--keep", "x", "a", "b"], 2, "--keep takes a number"),
    (["--keep", "-1", "a", "b"], 2, "--keep takes a number from 0 up, not -1"),
    (["--keep", "1", "--keep", "2", "a", "b"], 2, "--keep is given twice"),
    (["--rollback"], 2, "--rollback takes SERVER_DIR (0 given)"), (["a", "b", "--keep"], 2, "--keep needs a value"),
    (["--keep", "1", "--rollback", "s"], 2, "--keep does not go with --rollback"),
    (["--dry-run", "--list", "s"], 2, "--dry-run does not go with --list"),
    (["--rollback", "--check", "s"], 2, "--rollback and --check cannot be used together"),
    (["--check", "--timeout", "0", URL], 2, "--timeout takes a number of seconds, not 0"),
    (["--check", URL, "--purge-list", "p"], 2, "--purge-list does not go with --check"),
    (["--bogus=" + URL, "a", "b"], 2, "unknown option --bogus=https://op:***@cdn.example/k/"),
    (["--diff", "x", URL, "y"], 2, "--diff takes OLD_MANIFEST and NEW_MANIFEST (3 given: y)"),
    (["{tmp}/r", URL], 2, "https://op:***@cdn.example/k/: SERVER_DIR is a folder on this machine"),
    (["{tmp}/r", "{tmp}/r/server"], 2, "must not contain each other"),
    (["{tmp}/s/release", "{tmp}/s"], 2, "must not contain each other"),
    (["--sign-digest-command", "c", "a", "b"], 2, "--sign-digest-command needs --release-key"),
    (["--sign-command", "c", "--sign-digest-command", "c", "a", "b"], 2, "--sign-command and --sign-digest-command "
     "cannot be used together"),
    (["--sign", "k", "--sign-timeout", "9", "a", "b"], 2, "--sign-timeout goes with --sign-command or --sign-digest"),
    (["--sign-command", "c", "--release-key", "p", "--sign-timeout", "0", "a", "b"], 2, "--sign-timeout takes a number"),
    (["--generate-key"], 2, "--generate-key takes KEY.pem (0 given)"),
    (["--key-id", "k", "--release-key", "p"], 2, "--release-key does not go with --key-id"),
    ([{"KORVANTH_SIGN_KEY_PASSPHRASE": None}, "--generate-key", "{tmp}/k.pem"], 2,
     "k.pem: a new key is encrypted: give its passphrase on the terminal, or in KORVANTH_SIGN_KEY_PASSPHRASE"),
    (["--key-id", "{tmp}/k.pem"], 2, "k.pem: No such file or directory"),
    (["--sign", "k", "--expires-in", "91d", "a", "b"], 2, "up to 90d, not 91d"),
    (["--expires-in", "1d", "a", "b"], 2, "--new-key, --expires-in and --updater go with a signer"),
    (["--check", "--release-key", "{tmp}/k.pem", "{tmp}/s"], 2, "k.pem: No such file or directory"),
])
def test_command_line(tmp_path, args, code, message):
    given, env = row(args, tmp=tmp_path)
    result = publish(*given, env=env)
    assert (result.returncode, "secret" in result.stdout + result.stderr) == (code, False), result.stderr
    # A usage error says why in its first line, then shows the usage.
    assert message in (result.stdout if code == 0 else result.stderr.splitlines()[0]), result.stderr
    # Only a command line that is not understood gets the usage text.
    assert (code == 2 and "usage: korvanth-publish" in result.stderr) == (code == 2 and "{tmp}" not in str(args))
    assert list(tmp_path.iterdir()) == []


def test_publishes_killed_at_any_moment_leave_one_whole_release(tmp_path):
    rng = random.Random(7)
    files = {f"data/part{i}.pak": rng.randbytes(10 << 20) for i in range(5)}
    files["Korvanth.exe"] = b"MZ"
    release = make_release(tmp_path / "release", files)
    server = tmp_path / "server"
    started = time.monotonic()
    assert publish(release, server).returncode == 0
    took = time.monotonic() - started
    live = manifest_of(files)

    for round in range(20):
        changed = f"data/part{round % 5}.pak"
        files[changed] = rng.randbytes(10 << 20)
        (release / changed).write_bytes(files[changed])
        proc = subprocess.Popen([str(TOOL), "--quiet", str(release), str(server)], stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, took * 1.2))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        check = publish("--check", server)
        served_manifest = (server / "current" / "manifest.txt").read_text()
        assert check.returncode == 0 and served_manifest in (live, manifest_of(files)), (round, check.stderr)
        live = served_manifest

    # Two at once: the one started second refuses, and the first goes live whole.
    files["data/part0.pak"] = rng.randbytes(10 << 20)
    (release / "data/part0.pak").write_bytes(files["data/part0.pak"])
    first = subprocess.Popen([str(TOOL), "--quiet", str(release), str(server)])
    while first.poll() is None and f" {first.pid} " not in Path("/proc/locks").read_text():
        time.sleep(0.001)
    second = publish(make_release(tmp_path / "other", RELEASE), server)
    assert (first.wait(), second.returncode) == (0, 2) and "another korvanth-publish" in second.stderr, second.stderr
    assert (server / "current" / "manifest.txt").read_text() == manifest_of(files)
    assert publish("--check", server).returncode == 0
    assert not [p for p in (server / "releases").iterdir() if p.name.startswith(".")]

