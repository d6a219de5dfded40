"""The storage and assets resources over the USB link's forward, with curl and python's
http.client as peers: files go in, come back the same, folders are made and removed, streamed
bodies are answered once, cut uploads leave nothing, and no path from outside leaves "/ext"."""

import hashlib
import http.client
import os
import random
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from zoltsim import Simulator, run_curl, usb_forward_port, wait_api

ASSETS_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "assets",
                           "zolt_assets.py")
from zoltsim import BUILD  # noqa: E402

CERTS = os.path.join(BUILD, "test-certs")
MARKER = b"marker beside the data folder 7f3a"


def curl(port, method, path, data=None, extra=()):
    """(status, body, headers text) of one request made by curl."""
    with tempfile.TemporaryDirectory() as tmp:
        head = os.path.join(tmp, "head")
        out = os.path.join(tmp, "body")
        args = ["curl", "-sS", "--path-as-is", "-X", method, "-D", head, "-o", out, "--max-time", "60"]
        if data is not None:
            src = os.path.join(tmp, "data")
            with open(src, "wb") as f:
                f.write(data)
            args += ["--data-binary", "@" + src, "-H", "Content-Type: application/octet-stream"]
        args += list(extra) + ["http://127.0.0.1:%d%s" % (port, path)]
        run_curl(args, timeout=90)
        with open(head, "rb") as f:
            headers = f.read().decode(errors="replace")
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
        status = int(headers.split("\r\n", 1)[0].split()[1])
        return status, body, headers


def http_req(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, path, body=body)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def q(value):
    return urllib.parse.quote(value, safe="")


def snapshot(root):
    """What lies in the data folder outside "ext": every name, and the digest of every file of
    the other volume (the simulator's own state files change as it runs)."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel.split(os.sep)[0] == "ext":
            dirs[:] = []
            continue
        for d in dirs:
            if not (rel == "." and d == "ext"):
                found[os.path.join(rel, d)] = None
        for name in files:
            if name.startswith(":"):
                continue
            found[os.path.join(rel, name)] = None
            if rel.split(os.sep)[0] == "bkp":
                with open(os.path.join(folder, name), "rb") as f:
                    found[os.path.join(rel, name)] = hashlib.sha256(f.read()).hexdigest()
    return found


class StorageApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.tmp.name, "marker.txt"), "wb") as f:
            f.write(MARKER)
        data = os.path.join(cls.tmp.name, "data")
        os.makedirs(os.path.join(data, "ext"))
        if os.path.isdir(CERTS):
            subprocess.run(["/usr/bin/python3", ASSETS_TOOL, "--install-test-certs", CERTS,
                            os.path.join(data, "ext")], check=True)
        cls.sim = Simulator("--no-default-forwards", "--forward", "0:80", data=data, switch="status")
        try:
            cls.port = usb_forward_port(cls.sim, 80)
            cls.ext = os.path.join(data, "ext")
            wait_api(cls.sim, cls.port)
        except BaseException:
            cls.sim.close()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()
        cls.tmp.cleanup()

    def host(self, path):
        return os.path.join(self.ext, path[len("/ext/"):])

    def wait_gone(self, path, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline and os.path.exists(path):
            time.sleep(0.05)
        return not os.path.exists(path)

    def test_write_list_read_mkdir_remove(self):
        content = bytes(random.Random(5).getrandbits(8) for _ in range(20000))
        status, body, _ = curl(self.port, "POST", "/api/storage/write?path=/ext/st_a/f.bin", content)
        self.assertEqual((status, body), (200, b'{"result":"OK"}\n'))
        with open(self.host("/ext/st_a/f.bin"), "rb") as f:
            self.assertEqual(f.read(), content)

        status, body, headers = curl(self.port, "GET", "/api/storage/read?path=/ext/st_a/f.bin")
        self.assertEqual(status, 200)
        self.assertEqual(body, content)
        self.assertIn('Content-Disposition: attachment; filename="f.bin"', headers)
        self.assertIn("Content-Type: application/octet-stream", headers)

        self.assertEqual(curl(self.port, "POST", "/api/storage/mkdir?path=/ext/st_a/sub/")[0], 200)
        self.assertTrue(os.path.isdir(self.host("/ext/st_a/sub")))
        import json
        status, body = http_req(self.port, "GET", "/api/storage/list?path=/ext/st_a")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"list": [{"type": "file", "name": "f.bin", "size": 20000},
                                                     {"type": "dir", "name": "sub"}]})
        # "/ext/" is "/ext".
        self.assertEqual(http_req(self.port, "GET", "/api/storage/list?path=/ext/"),
                         http_req(self.port, "GET", "/api/storage/list?path=/ext"))
        names = [e["name"] for e in json.loads(http_req(self.port, "GET", "/api/storage/list?path=/ext/")[1])["list"]]
        self.assertIn("st_a", names)

        self.assertEqual(curl(self.port, "DELETE", "/api/storage/remove?path=/ext/st_a")[0], 200)
        self.assertFalse(os.path.exists(self.host("/ext/st_a")))

    def test_edge_cases(self):
        os.makedirs(self.host("/ext/st_keep"), exist_ok=True)
        with open(self.host("/ext/st_keep/k.txt"), "wb") as f:
            f.write(b"keep")
        os.makedirs(os.path.join(self.ext, "assets", "st_app"), exist_ok=True)
        long_path = "/ext/" + "a" * 59  # 64 characters
        cases = [
            ("empty body", "POST", "/api/storage/write?path=/ext/st_empty.txt", b"", 200),
            ("two missing levels", "POST", "/api/storage/write?path=/ext/st_no/such/f.txt", b"x", 500),
            ("other volume", "POST", "/api/storage/write?path=/bkp/x", b"x", 400),
            ("64 characters", "POST", "/api/storage/write?path=" + long_path, b"x", 400),
            ("no path", "GET", "/api/storage/list", None, 400),
            ("missing file", "GET", "/api/storage/read?path=/ext/st_none.bin", None, 400),
            ("a folder is no file", "GET", "/api/storage/read?path=/ext/st_keep", None, 400),
            ("missing folder", "GET", "/api/storage/list?path=/ext/st_none", None, 400),
            ("the volume itself", "DELETE", "/api/storage/remove?path=/ext", None, 400),
            ("the volume with its slash", "DELETE", "/api/storage/remove?path=/ext/", None, 400),
            ("asset name climbing", "POST", "/api/assets/upload?app_id=st_app&file=..", b"x", 500),
            ("asset without a file", "POST", "/api/assets/upload?app_id=st_app", b"x", 400),
            ("asset app id climbing", "DELETE", "/api/assets/upload?app_id=..", None, 400),
            ("asset app id with a slash", "DELETE", "/api/assets/upload?app_id=st_app/..", None, 400),
        ]
        for what, method, path, body, want in cases:
            with self.subTest(what):
                status, _ = http_req(self.port, method, path, body)
                self.assertEqual(status, want)
        self.assertEqual(os.path.getsize(self.host("/ext/st_empty.txt")), 0)
        self.assertFalse(os.path.exists(self.host("/ext/st_no")))
        self.assertTrue(os.path.isdir(os.path.join(self.ext, "assets", "st_app")))
        self.assertTrue(os.path.exists(self.host("/ext/st_keep/k.txt")))

    def test_assets_upload_and_delete(self):
        status, body, _ = curl(self.port, "POST", "/api/assets/upload?app_id=st_demo&file=a.snd", b"\x01\x02" * 100)
        self.assertEqual(status, 200)
        with open(os.path.join(self.ext, "assets", "st_demo", "a.snd"), "rb") as f:
            self.assertEqual(f.read(), b"\x01\x02" * 100)
        self.assertEqual(http_req(self.port, "DELETE", "/api/assets/upload?app_id=st_demo")[0], 200)
        self.assertFalse(os.path.exists(os.path.join(self.ext, "assets", "st_demo")))

    def test_streamed_body_is_answered_once_after_its_last_byte(self):
        content = bytes(range(256)) * 2
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        try:
            s.sendall(("POST /api/storage/write?path=/ext/st_slow.bin HTTP/1.1\r\nHost: 10.0.4.20\r\n"
                       "Content-Length: %d\r\n\r\n" % len(content)).encode())
            s.setblocking(False)
            for i, b in enumerate(content):
                s.sendall(bytes([b]))
                if i % 64 == 0:
                    time.sleep(0.01)
                try:
                    early = s.recv(4096)
                    self.fail("answered before the last byte: %r" % early)
                except BlockingIOError:
                    pass
            s.setblocking(True)
            reply = b""
            while b'{"result":"OK"}\n' not in reply:
                piece = s.recv(4096)
                if not piece:
                    break
                reply += piece
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
            # One reply, then the connection ends.
            rest = s.recv(4096)
            self.assertEqual(rest, b"")
        finally:
            s.close()
        with open(self.host("/ext/st_slow.bin"), "rb") as f:
            self.assertEqual(f.read(), content)

        limited = bytes(random.Random(9).getrandbits(8) for _ in range(6000))
        status, body, _ = curl(self.port, "POST", "/api/storage/write?path=/ext/st_rate.bin", limited,
                               extra=("--limit-rate", "3k"))
        self.assertEqual((status, body), (200, b'{"result":"OK"}\n'))
        with open(self.host("/ext/st_rate.bin"), "rb") as f:
            self.assertEqual(f.read(), limited)

    def test_cut_upload_leaves_no_file(self):
        for path in ("/api/storage/write?path=/ext/st_cut.bin", "/api/assets/upload?app_id=st_cut&file=c.bin"):
            with self.subTest(path):
                mark = self.sim.mark()
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                s.sendall(("POST %s HTTP/1.1\r\nHost: 10.0.4.20\r\nContent-Length: 1000\r\n\r\n" % path).encode()
                          + b"x" * 300)
                self.sim.wait_line("len = 1000", start=mark)
                s.close()
                self.sim.wait_line("incomplete, removing it", start=mark, timeout=30)
        self.assertTrue(self.wait_gone(self.host("/ext/st_cut.bin")))
        self.assertTrue(self.wait_gone(os.path.join(self.ext, "assets", "st_cut", "c.bin")))

    @unittest.skipUnless(os.path.isdir(CERTS), "no test certificates in the build")
    def test_secrets_are_not_read_but_stay_writable(self):
        key = "/ext/apps_assets/mqtt_client/device.key"
        self.assertTrue(os.path.exists(self.host(key)))
        self.assertEqual(curl(self.port, "POST", "/api/storage/write?path=/ext/apps_data/wifi/settings.json",
                              b'{"x":1}')[0], 200)
        for path in (key, "/ext/APPS_ASSETS/Mqtt_Client/DEVICE.KEY", "/ext/apps_data/wifi/settings.json",
                     "/ext/apps_data/WIFI/Settings.JSON"):
            with self.subTest(path):
                status, body, _ = curl(self.port, "GET", "/api/storage/read?path=" + q(path))
                self.assertEqual((status, body), (403, b'{"error":"Forbidden"}\n'))
        status, body = http_req(self.port, "GET", "/api/storage/list?path=/ext/apps_assets/mqtt_client")
        self.assertEqual(status, 200)
        self.assertIn(b'"device.key"', body)

    def test_hostile_paths_are_refused_everywhere(self):
        data = self.sim.data
        before = snapshot(data)
        hostile = ["..", "%2e%2e", "%2E%2e/", "/ext/../bkp/x", "/ext\\..\\bkp", "/ext/%5c..%5cbkp", "/etc/passwd",
                   "//ext/x", "/ext//x", "/ext/%00/..", "/ext/x%00.txt", "/EXT/x", "/extra/x", "/ext/./x",
                   "/ext/x/..", "/ext/.../x", "/ext/x.", "/ext/%0d%0aX:%20y"]
        for raw in hostile:
            for method, op in (("GET", "list"), ("GET", "read"), ("POST", "write"), ("POST", "mkdir"),
                               ("DELETE", "remove")):
                with self.subTest(path=raw, op=op):
                    status, body, _ = curl(self.port, method, "/api/storage/%s?path=%s" % (op, raw),
                                           b"evil" if op == "write" else None)
                    self.assertGreaterEqual(status, 400, body)
                    self.assertNotIn(MARKER, body)
            for query in ("app_id=st_h&file=%s" % raw, "app_id=%s&file=f.bin" % raw):
                with self.subTest(upload=query):
                    status, body = http_req(self.port, "POST", "/api/assets/upload?" + query, b"evil")
                    self.assertGreaterEqual(status, 400, body)
        # Also through http.client, which sends the bytes as they stand.
        for raw in ("/ext/../../marker.txt", "/ext/%2e%2e/%2e%2e/marker.txt"):
            status, body = http_req(self.port, "GET", "/api/storage/read?path=" + raw)
            self.assertEqual(status, 400)
            self.assertNotIn(MARKER, body)
        after = snapshot(data)
        self.assertEqual(before, after)
        self.assertFalse(os.path.exists(os.path.join(data, "bkp", "x")))
        self.assertFalse(os.path.exists(os.path.join(self.ext, "x")))


if __name__ == "__main__":
    unittest.main()
