"""The downloader "fetch" over TCP 23 against servers of the test on the host's loopback, which the
device reaches as "files.test" (the gateway of the access point's slirp LAN): python's HTTP
server, the same over TLS with the test certificates, and a hostile server."""

import hashlib
import http.server
import os
import re
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from test_mqtt_bridge import ASSETS_TOOL, CERTS
from test_wifi import dhcp_connect, request, wait_wifi_api
from zoltsim import SHELL_PROMPT, ShellClient, Simulator, limit, usb_forward_port

BODY = os.urandom(150000)
ALL_BYTES = bytes(range(256))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Hostile:
    """A raw server: each path answers in its own unfriendly way; requests are counted."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.stop = threading.Event()
        self.endless_ended = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        self.sock.close()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            conn.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                data = conn.recv(4096)
                if not data:
                    return
                head += data
            path = head.split(b" ")[1].decode()
            self.requests.append(head)
            if path == "/404":
                conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
            elif path == "/redirect":
                conn.sendall(b"HTTP/1.0 301 Moved\r\nLocation: http://elsewhere.test/moved\r\nContent-Length: 0\r\n\r\n")
            elif path == "/short":
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"s" * 500)
            elif path == "/long":
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"l" * 3000)
                time.sleep(2)
            elif path == "/nolength":
                conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + b"n" * 5000)
            elif path == "/twolengths":
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n" + b"t" * 11)
            elif path == "/bighead":
                conn.sendall(b"HTTP/1.0 200 OK\r\n")
                filler = b"X-Filler: " + b"f" * 1000 + b"\r\n"
                for _ in range(1100):
                    conn.sendall(filler)
                time.sleep(5)
            elif path == "/slowhead":
                # One byte a second, never a whole head.
                for byte in b"HTTP/1.0 200 OK\r\nX-Slow: " + b"s" * 60:
                    if self.stop.is_set():
                        break
                    conn.sendall(bytes([byte]))
                    time.sleep(1)
            elif path == "/stall":
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"w" * 1000)
                self.stop.wait(60)
            elif path.startswith("/sized/"):
                size = int(path[len("/sized/"):])
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                for at in range(0, size, 16384):
                    conn.sendall(b"z" * min(16384, size - at))
            elif path == "/endless":
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
                try:
                    for _ in range(100000):
                        if self.stop.is_set():
                            break
                        conn.sendall(b"endless line\r\n" * 20)
                        time.sleep(0.01)
                finally:
                    self.endless_ended.set()
        except OSError:
            pass
        finally:
            conn.close()


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Servers:
    """The test's servers and a simulator on the Wi-Fi link's slirp LAN with the test
    certificates on its medium."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = os.path.join(cls.tmp.name, "www")
        os.makedirs(root)
        with open(os.path.join(root, "a.bin"), "wb") as f:
            f.write(BODY)
        with open(os.path.join(root, "bytes.bin"), "wb") as f:
            f.write(ALL_BYTES)
        handler = lambda *a, **k: Quiet(*a, directory=root, **k)  # noqa: E731
        cls.http = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler))
        tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(CERTS, "server.crt"), os.path.join(CERTS, "server.key"))
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        cls.https = serve(tls)
        cls.hostile = Hostile()
        cls.sim = None
        try:
            cls.data = cls.medium(os.path.join(cls.tmp.name, "data"))
            cls.sim = Simulator("--forward", "0:80", "--forward", "0:23", "--no-default-forwards", data=cls.data)
            port = usb_forward_port(cls.sim, 80)
            cls.shell_port = usb_forward_port(cls.sim, 23)
            wait_wifi_api(cls.sim, port, timeout=180)
            cls.sim.wait_line("Disabled in settings", timeout=120)
            for path, body in (("wifi/enable", None), ("wifi/connect", dhcp_connect())):
                answer = request(port, "POST", path, body)
                assert answer[0] == 200, (path, answer, cls.sim.stderr()[-3000:])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def medium(cls, data):
        """A data folder whose "/ext" holds the test certificates."""
        os.makedirs(os.path.join(data, "ext"))
        subprocess.run(["/usr/bin/python3", ASSETS_TOOL, "--install-test-certs", CERTS, os.path.join(data, "ext")],
                       check=True)
        return data

    @classmethod
    def tearDownClass(cls):
        if cls.sim:
            cls.sim.close()
        cls.http.shutdown()
        cls.https.shutdown()
        cls.hostile.close()
        cls.tmp.cleanup()

    def fetch(self, words, timeout=90):
        with ShellClient(self.shell_port) as c:
            return c.run("fetch " + words, timeout=timeout)

    def ext(self, name):
        return os.path.join(self.data, "ext", name)

    def url(self, path, tls=False, host="files.test"):
        server = self.https if tls else self.http
        return "%s://%s:%d%s" % ("https" if tls else "http", host, server.server_address[1], path)

    def hurl(self, path):
        return "http://files.test:%d%s" % (self.hostile.port, path)


def free_kib(stat):
    """The free KiB in the answer of "storage stat"."""
    return int(re.search(rb"(\d+)KiB free", stat).group(1))


def free_heap(shell):
    out = shell.run("free")
    return int(re.search(rb"Free heap size: (\d+)", out).group(1))


class Fetch(Servers, unittest.TestCase):
    def test_saved_over_http_https_and_without_a_scheme(self):
        for name, url in (("x.bin", self.url("/a.bin")), ("y.bin", self.url("/a.bin", tls=True)),
                          ("z.bin", self.url("/a.bin")[len("http://"):])):
            out = self.fetch("%s /ext/%s" % (url, name))
            self.assertIn(b"File successfully saved to /ext/" + name.encode(), out, out[-300:])
            self.assertIn(b"[100%]", out)
            self.assertIn(b"[====================]", out)
            with open(self.ext(name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(BODY).hexdigest())

    def test_printed_bytes_are_filtered_for_the_terminal(self):
        out = self.fetch(self.url("/bytes.bin"))
        expected = b"".join(bytes([b]) if b in (10, 13) or (b >= 32 and b != 127) else b" [%02x] " % b
                            for b in ALL_BYTES)
        self.assertIn(expected, out)
        self.assertIn(b"HTTP/1.0 200 OK", out)

    def test_hostile_answers(self):
        cases = [
            ("/404", b"HTTP status 404"),
            ("/short", b"Connection closed after 500 of 1000 bytes"),
            # Two lengths that differ: the head parser refuses them already.
            ("/twolengths", b"HTTP parse error"),
        ]
        for path, error in cases:
            out = self.fetch("%s /ext/h.bin" % self.hurl(path))
            self.assertIn(error, out, path)
            self.assertIn(b"\x1b[31mError: Failed to save file to /ext/h.bin", out, path)
            self.assertFalse(os.path.exists(self.ext("h.bin")), path)
        before = len(self.hostile.requests)
        out = self.fetch("%s /ext/h.bin" % self.hurl("/redirect"))
        self.assertIn(b"HTTP status 301, not followed to http://elsewhere.test/moved", out)
        self.assertEqual(len(self.hostile.requests), before + 1)
        self.assertFalse(os.path.exists(self.ext("h.bin")))
        out = self.fetch("%s /ext/long.bin" % self.hurl("/long"))
        self.assertIn(b"File successfully saved to /ext/long.bin", out)
        self.assertIn(b"[100%]", out)
        self.assertEqual(os.path.getsize(self.ext("long.bin")), 1000)
        out = self.fetch("%s /ext/nolength.bin" % self.hurl("/nolength"))
        self.assertIn(b"Total: ", out)
        self.assertEqual(os.path.getsize(self.ext("nolength.bin")), 5000)
        head = self.hostile.requests[-1]
        self.assertEqual(head, b"GET /nolength HTTP/1.0\r\nHost: files.test\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; "
                               b"Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 "
                               b"Safari/537.36\r\nAccept: */*\r\n\r\n")

    def test_a_head_over_the_receive_limit_leaves_the_heap_as_it_was(self):
        with ShellClient(self.shell_port) as c:
            # A first run settles what the first download allocates for good (the TCP/IP
            # stack's pools, the log).
            c.run("fetch %s /ext/h.bin" % self.hurl("/404"), timeout=90)
            before = free_heap(c)
            out = c.run("fetch %s /ext/h.bin" % self.hurl("/bighead"), timeout=90)
            self.assertIn(b"MG_MAX_RECV_SIZE", out)
            self.assertIn(b"\x1b[31mError: Failed to save file to /ext/h.bin", out)
            after = free_heap(c)
        self.assertFalse(os.path.exists(self.ext("h.bin")))
        # A kept head would be a quarter of a megabyte; the rest of the system moves the figure
        # by a few kilobytes.
        self.assertLess(abs(after - before), 64 * 1024, (before, after))

    def test_https_by_address_fails_the_name_check(self):
        # The certificate names 10.0.2.2 too, but Mbed TLS matches only the DNS names.
        out = self.fetch("%s /ext/ip.bin" % self.url("/a.bin", tls=True, host="10.0.2.2"))
        self.assertIn(b"\x1b[31mError: \x1b[0mTLS handshake", out)
        self.assertIn(b"\x1b[31mError: Failed to save file to /ext/ip.bin", out)
        self.assertFalse(os.path.exists(self.ext("ip.bin")))

    def test_ctrl_c_ends_an_endless_printed_body(self):
        with ShellClient(self.shell_port) as c:
            c.send("fetch %s\r" % self.hurl("/endless"))
            c.read_until(b"endless line", timeout=60)
            start = time.monotonic()
            c.send(b"\x03")
            c.read_until(SHELL_PROMPT, timeout=30)
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual(c.run("echo still").strip(), b"still")

    def test_a_broken_pipe_ends_an_endless_printed_body(self):
        self.hostile.endless_ended.clear()
        c = ShellClient(self.shell_port)
        try:
            c.send("fetch %s\r" % self.hurl("/endless"))
            c.read_until(b"endless line", timeout=60)
        finally:
            c.close()
        # The command sees the shell's pipe broken and closes the download.
        self.assertTrue(self.hostile.endless_ended.wait(limit(30)))

    def test_https_without_the_ca_bundle_leaves_no_file(self):
        bundle = self.ext(os.path.join("apps_assets", "ca", "cacert.pem"))
        with open(bundle, "rb") as f:
            kept = f.read()
        os.remove(bundle)
        try:
            out = self.fetch("%s /ext/w.bin" % self.url("/a.bin", tls=True))
        finally:
            with open(bundle, "wb") as f:
                f.write(kept)
        self.assertIn(b"\x1b[31mError: \x1b[0mFailed to read CA certificate bundle", out)
        self.assertFalse(os.path.exists(self.ext("w.bin")))

    def test_usage_and_a_path_outside_the_volumes(self):
        out = self.fetch("")
        self.assertIn(b"Usage:\r\nfetch <url> [path]", out)
        out = self.fetch("%s /int/x.bin" % self.url("/a.bin"))
        self.assertIn(b"\x1b[31mError: Failed to open file /int/x.bin", out)


class FetchSlowPeersAndAFullVolume(Servers, unittest.TestCase):
    """The time bounds on the device's own clock, run in real time: a faster clock on a loaded
    machine also shortens the LAN's DNS and TCP timers, and lookups and slow transfers failed
    for that. "/ext" nearly full: a large file put into the volume's folder before the start
    leaves it less free space than a download needs."""

    @classmethod
    def medium(cls, data):
        # The free space of a medium like it after its first start, measured on a throwaway one.
        probe = Servers.medium(data + "-probe")
        with Simulator("--forward", "0:23", "--no-default-forwards", data=probe) as sim:
            with ShellClient(usb_forward_port(sim, 23)) as shell:
                out = shell.run("storage stat /ext")
        data = Servers.medium(data)
        # Sparse: the volume counts its length when it is mounted. About 512 KiB stay free (two
        # first starts differ by what the system writes meanwhile); the test asks for more.
        with open(os.path.join(data, "ext", "filler.bin"), "wb") as f:
            f.truncate((free_kib(out) - 512) * 1024)
        return data

    def test_a_head_one_byte_a_second_times_out(self):
        start = time.monotonic()
        out = self.fetch("%s /ext/slow.bin" % self.hurl("/slowhead"))
        elapsed = time.monotonic() - start
        self.assertIn(b"\x1b[31mError: \x1b[0mTimed out waiting for the response", out)
        self.assertIn(b"\x1b[31mError: Failed to save file to /ext/slow.bin", out)
        self.assertFalse(os.path.exists(self.ext("slow.bin")))
        # The 30 s bound; the server would take over a minute.
        self.assertLess(elapsed, limit(50))

    def test_silence_after_the_head_times_out(self):
        out = self.fetch("%s /ext/stall.bin" % self.hurl("/stall"))
        self.assertIn(b"\x1b[31mError: \x1b[0mTimed out waiting for data", out)
        self.assertFalse(os.path.exists(self.ext("stall.bin")))

    def test_a_tls_handshake_that_never_ends_times_out(self):
        # The hostile server takes the client's hello as the start of a head and waits.
        start = time.monotonic()
        out = self.fetch("https://files.test:%d/ /ext/hs.bin" % self.hostile.port)
        self.assertIn(b"\x1b[31mError: \x1b[0mTimed out waiting for the response", out)
        self.assertFalse(os.path.exists(self.ext("hs.bin")))
        # The 15 s bound, before the server's own 30 s.
        self.assertLess(time.monotonic() - start, limit(28))

    def test_a_short_write_on_a_full_volume_fails_the_download(self):
        with ShellClient(self.shell_port) as shell:
            left = free_kib(shell.run("storage stat /ext"))
        self.assertLess(left, 4096, "the volume is not nearly full")
        out = self.fetch("%s /ext/full.bin" % self.hurl("/sized/%d" % ((left + 128) * 1024)), timeout=180)
        self.assertIn(b"\x1b[31mError: \x1b[0mFailed to write to the file", out)
        self.assertIn(b"\x1b[31mError: Failed to save file to /ext/full.bin", out)
        self.assertNotIn(b"File successfully saved", out)
        self.assertFalse(os.path.exists(self.ext("full.bin")))


if __name__ == "__main__":
    unittest.main()
