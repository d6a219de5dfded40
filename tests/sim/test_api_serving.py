"""The web server keeps serving everyone, tried from outside over the USB link's forward: a
request that is the last of its connection closes it, a head with more lines than the server
keeps is refused, a file someone else holds is refused at once while other clients are served,
the co-processor answers thousands of Wi-Fi requests in a row, and a setting that could not be
stored is not answered as stored."""

import json
import os
import shutil
import socket
import threading
import time
import unittest

from zoltsim import SHELL_PROMPT, ShellClient, Simulator, SimulatorCase, limit, listening_ports, usb_forward_port, wait_api


def read_response(sock, timeout=10):
    """(status line, headers text, body) of one response with a Content-Length."""
    sock.settimeout(limit(timeout))
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise AssertionError("closed before a head: %r" % data)
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    while len(rest) < length:
        piece = sock.recv(65536)
        if not piece:
            raise AssertionError("closed in a body: %r" % rest)
        rest += piece
    return lines[0], "\r\n".join(lines[1:]), rest[:length]


def closed_by_peer(sock, timeout):
    """Whether the peer ends the stream within `timeout` seconds (nothing else arriving)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(65536) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class Serving(SimulatorCase):
    OPTIONS = ("--no-default-forwards", "--forward", "0:80", "--forward", "0:23")
    SIMULATOR = {"switch": "status"}

    @classmethod
    def prepare(cls):
        cls.port = usb_forward_port(cls.sim, 80)
        cls.shell_port = usb_forward_port(cls.sim, 23)
        cls.ext = os.path.join(cls.sim.data, "ext")
        wait_api(cls.sim, cls.port)

    @classmethod
    def connect(cls):
        return socket.create_connection(("127.0.0.1", cls.port), timeout=limit(10))

    @classmethod
    def request(cls, text, body=b""):
        with cls.connect() as s:
            s.sendall(text.encode() + body)
            return read_response(s)

    def test_the_control_tells_the_ports_the_device_listens_on(self):
        # The web server, the shell server and the iperf server of the USB link.
        self.assertTrue({23, 80, 5001} <= set(listening_ports(self.sim)), self.sim.ok("net", "listening"))
        for words in (("net",), ("net", "ports"), ("net", "listening", "80")):
            rc, out, _ = self.sim.ctl(*words)
            self.assertEqual((rc != 0, out), (True, "ERR usage: net listening"), words)

    def test_http10_clients_and_connection_close_end_their_connection(self):
        # 50 clients, 8 of them in flight at a time: the server keeps 16 connections and the
        # listen backlog holds 16 more, so all 50 at once would measure connection retries.
        clients, times, failures = 50, [], []
        lock = threading.Lock()
        in_flight = threading.Semaphore(8)

        def client():
            try:
                with in_flight:
                    one_client()
            except Exception as e:  # noqa: BLE001 - reported below
                with lock:
                    failures.append(repr(e))

        def one_client():
            began = time.monotonic()
            s = socket.create_connection(("127.0.0.1", self.port), timeout=limit(40))
            s.sendall(b"GET /api/version HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
            took = time.monotonic() - began
            s.close()
            with lock:
                times.append(took)
                if not data.startswith(b"HTTP/1.1 200 OK\r\n"):
                    failures.append(data[:80])

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(limit(60))
        self.assertEqual(failures, [])
        self.assertEqual(len(times), clients)
        print("\n%d HTTP/1.0 clients read to the end of the stream; slowest %.3f s (%s)"
              % (clients, max(times), " ".join("%.2f" % t for t in sorted(times))))
        # Each well within the 30 s idle timeout a kept connection would wait for; the bound
        # leaves room for a loaded test machine.
        self.assertLess(max(times), limit(5))

        for head in ("GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n",
                     "GET /api/version HTTP/1.0\r\nConnection: TE\r\n\r\n"):
            with self.subTest(head), self.connect() as s:
                # The request behind the last one is never answered.
                s.sendall((head + "GET /api/version HTTP/1.1\r\n\r\n").encode())
                status, _, _ = read_response(s)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertTrue(closed_by_peer(s, limit(2)))

        # Keep-alive (the HTTP/1.1 default, or asked for by HTTP/1.0) keeps the connection.
        for head in ("GET /api/version HTTP/1.1\r\n\r\n", "GET /api/version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"):
            with self.subTest(head), self.connect() as s:
                for _ in range(3):
                    s.sendall(head.encode())
                    self.assertEqual(read_response(s)[0], "HTTP/1.1 200 OK")

    def test_a_head_with_more_lines_than_the_server_keeps_is_refused(self):
        def head(lines):
            # Host, fillers and a foreign Origin last: `lines` header lines in all.
            text = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            for i in range(lines - 2):
                text += "X-Filler-%d: %d\r\n" % (i, i)
            return text + "Origin: http://elsewhere.test\r\n\r\n"

        status, _, body = self.request(head(30))
        self.assertEqual((status, body), ("HTTP/1.1 403 Forbidden", b'{"error":"Forbidden"}\n'))
        for lines in (31, 40):
            with self.subTest(lines), self.connect() as s:
                s.sendall(head(lines).encode())
                status, _, _ = read_response(s)
                self.assertEqual(status, "HTTP/1.1 431 Request Header Fields Too Large")
                self.assertTrue(closed_by_peer(s, limit(2)))

    def test_a_file_another_opener_holds_is_refused_at_once(self):
        with open(os.path.join(self.ext, "busy.bin"), "wb") as f:
            f.write(b"old content")
        with ShellClient(self.shell_port) as shell:
            shell.send("storage write_chunk /ext/busy.bin 100000\r")
            shell.read_until(b"Ready")
            cases = [
                ("write", "POST /api/storage/write?path=/ext/busy.bin HTTP/1.1\r\nContent-Length: 4\r\n\r\nnew!"),
                ("read", "GET /api/storage/read?path=/ext/busy.bin HTTP/1.1\r\n\r\n"),
            ]
            for what, text in cases:
                with self.subTest(what):
                    began = time.monotonic()
                    status, _, body = self.request(text)
                    self.assertEqual((status, body), ("HTTP/1.1 409 Conflict", b'{"error":"File is busy"}\n'))
                    self.assertLess(time.monotonic() - began, limit(1))
            # Other clients are served meanwhile.
            began = time.monotonic()
            self.assertEqual(self.request("GET /api/version HTTP/1.1\r\n\r\n")[0], "HTTP/1.1 200 OK")
            self.assertLess(time.monotonic() - began, limit(1))
            with open(os.path.join(self.ext, "busy.bin"), "rb") as f:
                self.assertEqual(f.read(), b"old content")
            shell.send(b"z" * 100000)
            shell.read_until(SHELL_PROMPT)
        status, _, body = self.request(
            "POST /api/storage/write?path=/ext/busy.bin HTTP/1.1\r\nContent-Length: 4\r\n\r\nnew!")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b'{"result":"OK"}\n'))
        with open(os.path.join(self.ext, "busy.bin"), "rb") as f:
            self.assertEqual(f.read(), b"new!")

    def test_thousands_of_wifi_requests_in_a_row_are_all_answered(self):
        mark = self.sim.mark()
        slowest = 0.0
        with self.connect() as s:
            for i in range(3000):
                began = time.monotonic()
                s.sendall(b"GET /api/wifi/status HTTP/1.1\r\n\r\n")
                status, _, body = read_response(s, timeout=20)
                slowest = max(slowest, time.monotonic() - began)
                self.assertEqual(status, "HTTP/1.1 200 OK", "request %d: %r" % (i, body))
        print("\n3000 Wi-Fi status requests; slowest %.3f s" % slowest)
        self.assertLess(slowest, limit(2))
        log = "".join(self.sim.lines[mark:])
        self.assertNotIn("No answer to request", log)
        self.assertNotIn("Rogue response", log)

    def test_a_volume_that_was_not_stored_is_answered_with_an_error(self):
        # The setting is saved through a new file beside it: a folder in that place (with a
        # file in it, so it cannot be removed) makes every save fail.
        folder = os.path.join(self.ext, "apps_data", "audio")
        blocker = os.path.join(folder, "audio.json.new")
        os.makedirs(blocker, exist_ok=True)
        with open(os.path.join(blocker, "keep"), "wb") as f:
            f.write(b"x")
        try:
            mark = self.sim.mark()
            status, _, body = self.request("POST /api/audio/volume?volume=40 HTTP/1.1\r\n\r\n")
            self.assertEqual((status, body),
                             ("HTTP/1.1 500 Internal Server Error", b'{"error":"Failed to store volume"}\n'))
            self.sim.wait_line("Failed to store volume", start=mark)
        finally:
            shutil.rmtree(blocker)
        status, _, body = self.request("POST /api/audio/volume?volume=40 HTTP/1.1\r\n\r\n")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b'{"result":"OK"}\n'))
        with open(os.path.join(folder, "audio.json")) as f:
            self.assertAlmostEqual(json.load(f)["volume"], 0.4, places=3)


if __name__ == "__main__":
    unittest.main()
