"""Firmware update upload over the USB link's forward: every refused upload leaves nothing
behind and the boot mode normal; a valid package is answered, pointed at, and the simulator
restarts into the update boot path, handing the stage over."""

import hashlib
import http.client
import io
import json
import os
import random
import socket
import subprocess
import tarfile
import tempfile
import time
import unittest
import zlib

from zoltsim import Simulator, limit, run_curl, usb_forward_port, wait_api

SIM_EXIT_JUMP_SRAM = 82
BAD_REQUEST = b'{"error":"Bad Request"}\n'
ACCEPTED = b'{"result":"OK","message":"Update accepted. System will reboot."}\n'


def make_stage(size=6000):
    rng = random.Random(36)
    stage = bytearray(rng.getrandbits(8) for _ in range(size))
    stage[-1] = 0x5A  # the recorded image ends at its last non-zero byte
    return bytes(stage)


# The board's hardware target (r8), and one it is not.
DEVICE_TARGET = 8
OTHER_TARGET = 7


def manifest(stage, target=DEVICE_TARGET, crc=None):
    return json.dumps({
        "version": 1,
        "target": target,
        "updater_stage_crc32": zlib.crc32(stage) if crc is None else crc,
        "updater_stage": "stage.bin",
        "update_name": "test",
    }).encode()


def tar_of(members):
    """A plain tar made by python's tarfile from [(name, bytes)]."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def package(stage, **kw):
    return tar_of([("update.json", manifest(stage, **kw)), ("stage.bin", stage)])


def gnu_tar_climbing(stage):
    """GNU tar keeping a member named "../x" (-P), beside a valid manifest."""
    with tempfile.TemporaryDirectory() as tmp:
        sub = os.path.join(tmp, "a", "sub")
        os.makedirs(sub)
        with open(os.path.join(tmp, "a", "x"), "wb") as f:
            f.write(b"escaped")
        with open(os.path.join(sub, "update.json"), "wb") as f:
            f.write(manifest(stage))
        with open(os.path.join(sub, "stage.bin"), "wb") as f:
            f.write(stage)
        out = os.path.join(tmp, "g.tar")
        subprocess.run(["tar", "-cPf", out, "update.json", "stage.bin", "../x"], cwd=sub, check=True)
        with open(out, "rb") as f:
            return f.read()


# The focus timer, started by the desktop, writes its settings while the test runs.
APP_WRITTEN = {"apps_data", os.path.join("apps_data", "zolt"),
               os.path.join("apps_data", "zolt", "settings.json"),
               os.path.join("apps_data", "zolt", "settings.json.new")}  # its save goes through it


def tree(root, skip):
    """{relative path: bytes or None for a folder} below root, without the folder `skip` and
    what the running application writes."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == skip or rel.startswith(skip + os.sep):
            dirs[:] = []
            continue
        for d in dirs:
            if not (rel == "." and d == skip):
                found[os.path.join(rel, d)] = None
        for name in files:
            if name.startswith(":"):
                continue  # the file system stand-in's own bookkeeping
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.join(rel, name)] = hashlib.sha256(f.read()).hexdigest()
    for path in APP_WRITTEN:
        found.pop(os.path.normpath(path), None)
        found.pop(os.path.join(".", path), None)
    return found


class Raw:
    """A raw HTTP client socket to the forward."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def head(self, path, length, extra=""):
        self.sock.sendall(("POST %s HTTP/1.1\r\nHost: 10.0.4.20\r\nContent-Length: %d\r\n%s\r\n"
                           % (path, length, extra)).encode())

    def response(self):
        """Status and body of one reply (read up to its Content-Length)."""
        data = b""
        while b"\r\n\r\n" not in data:
            piece = self.sock.recv(65536)
            if not piece:
                break
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        while len(body) < length:
            piece = self.sock.recv(65536)
            if not piece:
                break
            body += piece
        return int(lines[0].split()[1]), body

    def closed_by_peer(self, timeout=30):
        self.sock.settimeout(timeout)
        try:
            while True:
                piece = self.sock.recv(65536)
                if not piece:
                    return True
        except (socket.timeout, ConnectionResetError):
            return False

    def close(self):
        self.sock.close()


class UpdateUploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.record_dir = tempfile.TemporaryDirectory()
        cls.record = os.path.join(cls.record_dir.name, "image.bin")
        os.environ["ZOLT_SIM_IMAGE_RECORD"] = cls.record
        cls.stage = make_stage()

    @classmethod
    def tearDownClass(cls):
        del os.environ["ZOLT_SIM_IMAGE_RECORD"]
        cls.record_dir.cleanup()

    def start(self):
        sim = Simulator("--no-default-forwards", "--forward", "0:80")
        self.addCleanup(sim.close)
        ext = os.path.join(sim.data, "ext")
        with open(os.path.join(ext, "sentinel.txt"), "wb") as f:
            f.write(b"keep me")
        os.makedirs(os.path.join(ext, "bkp_like"), exist_ok=True)
        port = usb_forward_port(sim, 80)
        wait_api(sim, port)
        return sim, port

    def post(self, port, body, query="", headers=None):
        # Stretched with the build: a sanitized device checks a package several times slower.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit(60))
        try:
            conn.request("POST", "/api/update" + query, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def assert_nothing_left(self, sim, before, name="firmware"):
        ext = os.path.join(sim.data, "ext")
        # The connection's close removes them, just after the reply went out.
        leftovers = [os.path.join(ext, "update", "upload.tar"), os.path.join(ext, "update", name)]
        deadline = time.time() + 20
        while time.time() < deadline and any(os.path.exists(p) for p in leftovers):
            time.sleep(0.05)
        self.assertFalse(os.path.exists(os.path.join(ext, "update", "upload.tar")))
        self.assertFalse(os.path.exists(os.path.join(ext, "update", name)), name)
        self.assertFalse(os.path.exists(os.path.join(ext, ".sys_update.txt")))
        after = tree(ext, "update")
        changed = sorted(k for k in set(before) | set(after) if before.get(k, 0) != after.get(k, 0))
        self.assertEqual(changed, [])
        self.assertFalse(os.path.exists(os.path.join(sim.data, "bkp", "x")))
        self.assertEqual(sim.ok("chip", "boot-mode"), "OK normal")

    def test_refused_uploads_leave_nothing_behind(self):
        sim, port = self.start()
        ext = os.path.join(sim.data, "ext")
        before = tree(ext, "update")
        flipped = bytearray(self.stage)
        flipped[100] ^= 0x04
        climbing = tar_of([("update.json", manifest(self.stage)), ("stage.bin", self.stage),
                           ("a/../../../bkp/x", b"escaped")])
        no_manifest = tar_of([("stage.bin", self.stage)])
        cases = [
            ("empty body", b"", "", 400, BAD_REQUEST, "firmware"),
            ("name ..", package(self.stage), "?name=..", 400, BAD_REQUEST, "firmware"),
            ("name with a backslash", package(self.stage), "?name=a%5Cb", 400, BAD_REQUEST, "a\\b"),
            ("name with a slash", package(self.stage), "?name=a%2Fb", 400, BAD_REQUEST, "a"),
            ("empty name", package(self.stage), "?name=", 400, BAD_REQUEST, "firmware"),
            ("name too long", package(self.stage), "?name=" + "n" * 40, 400, BAD_REQUEST, "n" * 31),
            ("other target", package(self.stage, target=OTHER_TARGET), "?name=t", 400,
             b'{"error":"Update package validation failed: Target mismatch"}\n', "t"),
            ("flipped stage bit", package(bytes(flipped), crc=zlib.crc32(self.stage)), "", 400,
             b'{"error":"Update package validation failed: Stage integrity error"}\n', "firmware"),
            ("no manifest", no_manifest, "", 400, BAD_REQUEST, "firmware"),
            ("not a tar", b"x" * 3000, "", 500, b'{"error":"Failed to unpack update TAR."}\n', "firmware"),
            ("GNU tar with ../x", gnu_tar_climbing(self.stage), "", 500,
             b'{"error":"Failed to unpack update TAR."}\n', "firmware"),
            ("tarfile with a/../../../bkp/x", climbing, "", 500,
             b'{"error":"Failed to unpack update TAR."}\n', "firmware"),
        ]
        for title, body, query, status, reply, name in cases:
            with self.subTest(title):
                self.assertEqual(self.post(port, body, query), (status, reply))
                self.assert_nothing_left(sim, before, name)

        with self.subTest("announced size over the limit, before any body"):
            raw = Raw(port)
            raw.head("/api/update", 41943041)
            self.assertEqual(raw.response(), (413, b'{"error":"Payload Too Large"}\n'))
            self.assertTrue(raw.closed_by_peer())
            raw.close()
            self.assert_nothing_left(sim, before)

        with self.subTest("more bytes than announced"):
            raw = Raw(port)
            raw.head("/api/update", 1000)
            raw.sock.sendall(b"y" * 2000)
            self.assertEqual(raw.response(), (413, b'{"error":"Payload Too Large"}\n'))
            raw.close()
            self.assert_nothing_left(sim, before)

        with self.subTest("a second upload during the first, then the first cut"):
            first = Raw(port)
            first.head("/api/update", 100000)
            first.sock.sendall(b"z" * 1000)
            upload = os.path.join(ext, "update", "upload.tar")
            deadline = time.time() + 20
            while time.time() < deadline and not os.path.exists(upload):
                time.sleep(0.05)
            self.assertTrue(os.path.exists(upload))
            self.assertEqual(self.post(port, package(self.stage)),
                             (409, b'{"error":"Update already in progress"}\n'))
            self.assertTrue(os.path.exists(upload), "the refused upload touched nothing")
            first.close()
            self.assert_nothing_left(sim, before)

        with self.subTest("a foreign page from a pool address with the API disabled"):
            status, body = self.post(port, package(self.stage), headers={"Origin": "http://evil.test"})
            self.assertEqual((status, body), (403, b'{"error":"Forbidden"}\n'))
            self.assert_nothing_left(sim, before)

    def test_packages_the_boot_path_would_refuse_are_refused_at_upload(self):
        sim, port = self.start()
        before = tree(os.path.join(sim.data, "ext"), "update")
        big_stage = make_stage(2 * 1024 * 1024 + 1)
        padded = manifest(self.stage)[:-1] + b" " * 2048
        padded = padded[:2047] + b"}"
        cases = [
            ("stage over the 2 MiB the boot path loads", package(big_stage),
             b'{"error":"Update package validation failed: Stage integrity error"}\n'),
            ("empty stage", package(b""),
             b'{"error":"Update package validation failed: Stage integrity error"}\n'),
            ("manifest over the 2047 bytes the boot path reads",
             tar_of([("update.json", padded), ("stage.bin", self.stage)]),
             b'{"error":"Update package validation failed: Manifest invalid"}\n'),
        ]
        for title, body, reply in cases:
            with self.subTest(title):
                self.assertEqual(self.post(port, body), (400, reply))
                self.assert_nothing_left(sim, before)

    def test_package_bounds_and_other_clients_served_while_a_package_is_checked(self):
        sim, port = self.start()
        ext = os.path.join(sim.data, "ext")
        before = tree(ext, "update")
        too_large = b'{"error":"Update package too large."}\n'
        integrity = b'{"error":"Update package validation failed: Stage integrity error"}\n'
        flipped = bytearray(self.stage)
        flipped[7] ^= 0x10
        fillers = [("f%02d.bin" % i, b"f") for i in range(62)]
        cases = [
            # About 5 MB of tiny members: refused from its headers, nothing unpacked.
            ("5000 tiny members", tar_of([("update.json", manifest(self.stage))]
                                          + [("m%04d.bin" % i, b"m" * 512) for i in range(5000)]), 413, too_large),
            ("65 members", tar_of([("update.json", manifest(self.stage)), ("stage.bin", self.stage)]
                                  + fillers + [("one_more.bin", b"x")]), 413, too_large),
            # At the bound the package goes on to its checks (a bad stage, so no restart).
            ("64 members", tar_of([("update.json", manifest(self.stage, crc=zlib.crc32(self.stage))),
                                   ("stage.bin", bytes(flipped))] + fillers), 400, integrity),
        ]
        for title, body, status, reply in cases:
            with self.subTest(title):
                began = time.monotonic()
                self.assertEqual(self.post(port, body), (status, reply))
                # Unpacked, 5000 members took minutes; refused from the headers, the upload's
                # own transfer is what is left (slower under the sanitizers).
                self.assertLess(time.monotonic() - began, limit(30))
                self.assert_nothing_left(sim, before)

        with self.subTest("other clients are answered while a large package is checked"):
            big = make_stage(8 * 1024 * 1024)
            body = tar_of([("update.json", manifest(big, crc=zlib.crc32(big) ^ 1)), ("stage.bin", big)])
            mark = sim.mark()
            raw = Raw(port)
            raw.head("/api/update", len(body))
            raw.sock.sendall(body)
            sim.wait_line("File upload complete. Processing update package.", start=mark, timeout=60)
            began = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", "/api/version")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
            answered = time.monotonic() - began
            # The package's own answer is still to come: the version was not held behind it.
            self.assertFalse(sim.has_line("Update package validation failed", start=mark))
            self.assertLess(answered, limit(2))
            self.assertEqual(raw.response(), (400, integrity))
            raw.close()
            self.assert_nothing_left(sim, before)

    def test_valid_package_is_accepted_and_boots_its_stage(self):
        sim, port = self.start()
        firmware = os.path.join(sim.data, "ext", "update", "firmware")
        os.makedirs(firmware)
        with open(os.path.join(firmware, "old.txt"), "wb") as f:
            f.write(b"stale")
        # As an owner would send it: curl with the archive as the raw body.
        pkg = os.path.join(self.record_dir.name, "pkg.tar")
        with open(pkg, "wb") as f:
            f.write(package(self.stage))
        r = run_curl(["curl", "-s", "-m", "60", "-w", "\n%{http_code}", "--data-binary", "@" + pkg,
                      "http://127.0.0.1:%d/api/update" % port], check=False, capture_output=True,
                     timeout=90)
        body, _, status = r.stdout.rpartition(b"\n")
        self.assertEqual((int(status or 0), body), (200, ACCEPTED), r.stderr)
        self.assertEqual(sim.wait_exit(timeout=30), SIM_EXIT_JUMP_SRAM, sim.stderr())
        sim.reader.join(timeout=5)
        log = sim.stderr()
        self.assertLess(log.index("Reboot pending"),
                        log.index("Rebooting device now after response sent and connection closed."))
        with open(os.path.join(sim.data, "ext", ".sys_update.txt"), "rb") as f:
            self.assertEqual(f.read(), b"/ext/update/firmware/update.json")
        self.assertFalse(os.path.exists(os.path.join(firmware, "old.txt")))
        self.assertFalse(os.path.exists(os.path.join(sim.data, "ext", "update", "upload.tar")))
        with open(os.path.join(firmware, "stage.bin"), "rb") as f:
            self.assertEqual(f.read(), self.stage)
        with open(self.record, "rb") as f:
            self.assertEqual(f.read(), self.stage)


if __name__ == "__main__":
    unittest.main()
