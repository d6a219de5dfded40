"""HTTPS Test over the Wi-Fi link's slirp LAN: its DNS answers every name under ".test" with the
gateway, which stands for this computer's loopback, so the device's "https://broker.test:PORT/"
reaches a Python TLS server on 127.0.0.1 with a certificate for that name from the test root.
Nothing leaves the machine."""

import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from zoltsim import BUILD, DEBUG_APPS, Simulator, open_debug_app, prepare_data

CERTS = os.path.join(BUILD, "test-certs")
ASSETS_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                           "assets", "zolt_assets.py")
CA_BUNDLE = os.path.join("ext", "apps_assets", "ca", "cacert.pem")
WIFI_SETTINGS = json.dumps({
    "version": 0,
    "enabled": True,
    "credentials": {"ssid": "ZoltLab", "psk": "zolt-desk-2026", "security": "wpa2"},
    "ip": {"type": "ipv4", "mgmt": "dhcp"},
})
BODY = b"hello from the test server\n"


class Server:
    """One connection at a time on 127.0.0.1: TLS with `cert_dir`'s server certificate and an
    HTTP/1.0 answer, or (answer=False) a plain accept and close."""

    def __init__(self, cert_dir=CERTS, tls=True, answer=True):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(os.path.join(cert_dir, "server.crt"),
                                         os.path.join(cert_dir, "server.key"))
        self.answer = answer
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(10)
            try:
                if not self.answer:
                    conn.close()
                    continue
                if self.context:
                    conn = self.context.wrap_socket(conn, server_side=True)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    def close(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(timeout=5)


class HttpsTest(unittest.TestCase):
    def start(self, url, install_ca=True, remove_ca=False):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        files = {"ext/apps_data/wifi/settings.json": WIFI_SETTINGS}
        if url is not None:
            files["ext/apps_data/https_test/settings.json"] = json.dumps({"url": url})
        data = prepare_data(files, data=tmp.name)
        if install_ca:
            subprocess.run(["/usr/bin/python3", ASSETS_TOOL, "--install-test-certs", CERTS,
                            os.path.join(data, "ext")], check=True, capture_output=True)
        self.sim = Simulator("--no-default-forwards", data=data, switch="status")
        self.addCleanup(self.sim.close)
        if remove_ca:
            path = os.path.join(data, CA_BUNDLE)
            if os.path.exists(path):
                os.remove(path)
        self.sim.wait_line("IP: 10.0.2.15", timeout=90)
        self.mark = self.sim.mark()
        open_debug_app(self.sim, DEBUG_APPS.index("HTTPS Test"), "HTTPS Test")

    def ended(self, timeout=60):
        self.sim.wait_line("App returned", timeout=timeout, start=self.started())
        return "".join(self.sim.lines[self.mark:])

    def started(self):
        lines = self.sim.stderr().splitlines()
        return next(i for i in range(self.mark, len(lines)) if "Starting HTTPS Test" in lines[i])

    def test_a_page_over_tls(self):
        server = Server()
        self.addCleanup(server.close)
        self.start("https://broker.test:%d/hello" % server.port)
        log = self.ended()
        self.assertIn("[HttpsTest] \x1b[0mTLS handshake successful", log)
        self.assertIn("[HttpsTest] \x1b[0mData received: HTTP/1.0 200 OK", log)
        self.assertIn(BODY.decode().strip(), log)
        self.assertEqual(len(server.requests), 1)
        self.assertTrue(server.requests[0].startswith(
            b"GET /hello HTTP/1.0\r\nHost: broker.test\r\n\r\n"), server.requests[0])

    def test_a_certificate_of_another_root(self):
        other = tempfile.TemporaryDirectory()
        self.addCleanup(other.cleanup)
        subprocess.run(["/usr/bin/python3", ASSETS_TOOL, "--test-certs", other.name], check=True,
                       capture_output=True)
        server = Server(cert_dir=other.name)
        self.addCleanup(server.close)
        self.start("https://broker.test:%d/" % server.port)
        log = self.ended()
        self.assertIn("[HttpsTest] \x1b[0mError occurred: ", log)
        self.assertNotIn("Data received", log)

    def test_a_missing_ca_bundle(self):
        server = Server()
        self.addCleanup(server.close)
        self.start("https://broker.test:%d/" % server.port, install_ca=False, remove_ca=True)
        log = self.ended()
        self.assertIn("Failed to read CA bundle from /ext/apps_assets/ca/cacert.pem", log)
        self.assertNotIn("Data received", log)

    def test_a_server_that_closes_without_answering(self):
        server = Server(tls=False, answer=False)
        self.addCleanup(server.close)
        self.start("https://broker.test:%d/" % server.port)
        log = self.ended()
        self.assertNotIn("Data received", log)

    def test_no_address_set(self):
        self.start(None)
        log = self.ended()
        self.assertIn("[HttpsTest] \x1b[0mNo address set", log)
        with open(os.path.join(self.sim.data, "ext", "apps_data", "https_test", "settings.json")) as f:
            self.assertEqual(json.load(f)["url"], "")


if __name__ == "__main__":
    unittest.main()
