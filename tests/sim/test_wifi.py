"""Wi-Fi as a user meets it: the HTTP API over the USB link's forward, the co-processor's radio
and the access point's LAN on slirp, the settings file kept across a restart."""

import json
import os
import socket
import tempfile
import threading
import time
import unittest

from zoltsim import Simulator, http_request, usb_forward_port, wait_api, wait_for

DEFAULT_SSID = "ZoltLab"
DEFAULT_PASS = "zolt-desk-2026"


def request(port, method, path, body=None, timeout=60):
    """(status, text) of one request to the API resource `path`."""
    status, answer = http_request(port, method, "/api/" + path, body, timeout)
    return status, answer.decode()


def wait_wifi_api(sim, port, timeout=60):
    """wait_api, then the co-processor link synchronised: the Wi-Fi resource's requests cross it."""
    wait_api(sim, port, timeout)
    if not wait_for(lambda: sim.ok("link").startswith("OK synchronised"), timeout):
        raise AssertionError("the co-processor link is not synchronised: " + sim.ok("link"))


def dhcp_connect(ssid=DEFAULT_SSID, password=DEFAULT_PASS, security="WPA2", **ip):
    return {"ssid": ssid, "password": password, "security": security,
            "ip_config": dict({"ip_method": "dhcp"}, **ip)}


class WifiApi(unittest.TestCase):
    """One simulator; each case leaves the radio disabled."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--forward", "0:80", "--no-default-forwards")
        cls.port = usb_forward_port(cls.sim, 80)
        wait_wifi_api(cls.sim, cls.port)
        cls.sim.wait_line("Disabled in settings", timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def tearDown(self):
        request(self.port, "POST", "wifi/disable")

    def call(self, method, path, body=None):
        return request(self.port, method, path, body)

    def test_edge_cases_of_the_resource(self):
        for i in range(24):
            self.sim.ok("wifi", "ap", "add", "Net%02d" % i, "open", "rssi", str(40 + i))
        try:
            self.assertEqual(self.call("POST", "wifi/enable")[0], 200, self.sim.stderr()[-2500:])
            status, text = self.call("POST", "wifi/enable")
            self.assertEqual((status, json.loads(text)), (400, {"error": "Already initialized"}))
            status, text = self.call("GET", "wifi/status")
            self.assertEqual((status, json.loads(text)), (200, {"state": "enabled"}))

            status, text = self.call("GET", "wifi/networks")
            self.assertEqual(status, 200)
            scan = json.loads(text)
            self.assertEqual(scan["count"], 20)
            self.assertEqual(len(scan["networks"]), 20)
            self.assertEqual(scan["networks"][0], {"ssid": DEFAULT_SSID, "security": "WPA2", "rssi": 45})
            self.assertEqual(scan["networks"][1], {"ssid": "Net00", "security": "Open", "rssi": 40})

            cases = [
                (dict(dhcp_connect(), security="wpa2"), 400, "wpa2 is not valid security mode"),
                (dict(dhcp_connect(), security='x"y'), 400, 'x"y is not valid security mode'),
                ({"ssid": "a", "security": "Open", "ip_config": {"ip_method": "dhcp"}}, 400,
                 "Key password is missing"),
                ({"ssid": "a", "password": "", "security": "Open"}, 400, "ip_config is missing"),
                (dhcp_connect(ip_method="auto"), 400, "auto is not valid ip_method"),
                (dhcp_connect(ip_type="ipv5"), 400, "ipv5 is not valid ip_type"),
                (dhcp_connect(ip_method="static", ip_type="ipv4", address="10.0.2.30",
                              netmask="255.255.255.0", gateway="10.0.2.2"), 400, "Key mask is missing"),
                (dhcp_connect(ip_method="static", ip_type="ipv4", address="10.0.2.300",
                              mask="255.255.255.0", gateway="10.0.2.2"), 400,
                 "Unable to parse 10.0.2.300 as a valid ip"),
                (dhcp_connect(ip_method="static", ip_type="ipv4", address="fe80::1",
                              mask="255.255.255.0", gateway="10.0.2.2"), 400, "Address fe80::1 is not IPv4"),
                (dhcp_connect(ip_method="static", ip_type="ipv6", address="fe80::1", gateway="fe80::2"),
                 400, "Improper command for current state"),
                (dhcp_connect(ssid="Nowhere"), 400, "Access point not found"),
                (dhcp_connect(password="wrong-one"), 500, "Generic error"),
            ]
            for body, code, error in cases:
                status, text = self.call("POST", "wifi/connect", body)
                self.assertEqual((status, json.loads(text)), (code, {"error": error}), body)
            status, text = self.call("POST", "wifi/forget")
            self.assertEqual((status, json.loads(text)), (400, {"error": "Not implemented"}))
            status, text = self.call("POST", "wifi/disconnect")
            self.assertEqual((status, json.loads(text)), (400, {"error": "Improper command for current state"}))

            # dhcp without ip_type is IPv4 DHCP
            self.assertEqual(self.call("POST", "wifi/connect", dhcp_connect()), (200, '{"result":"OK"}\n'))
            status, text = self.call("GET", "wifi/status")
            info = json.loads(text)
            self.assertEqual(info["state"], "connected")
            self.assertEqual(info["ip_config"], {"ip_method": "dhcp", "ip_type": "ipv4", "address": "10.0.2.15"})
            status, text = self.call("POST", "wifi/connect", dhcp_connect())
            self.assertEqual((status, json.loads(text)), (400, {"error": "Already connected"}))
        finally:
            for i in range(24):
                self.sim.ok("wifi", "ap", "remove", "Net%02d" % i)

    def test_an_ssid_with_quotes_and_backslashes_stays_json(self):
        ssid = 'a"b\\c'
        self.sim.ok("wifi", "ap", "add", ssid, "open")
        try:
            self.assertEqual(self.call("POST", "wifi/enable")[0], 200, self.sim.stderr()[-2500:])
            status, text = self.call("GET", "wifi/networks")
            self.assertEqual(status, 200)
            self.assertIn(ssid, [n["ssid"] for n in json.loads(text)["networks"]])
            body = dhcp_connect(ssid=ssid, password="", security="Open")
            self.assertEqual(self.call("POST", "wifi/connect", body)[0], 200)
            self.assertEqual(json.loads(self.call("GET", "wifi/status")[1])["ssid"], ssid)
        finally:
            self.sim.ok("wifi", "ap", "remove", ssid)


class WifiAcrossRestart(unittest.TestCase):
    def test_connect_then_restart_connects_from_the_file_and_the_passphrase_stays_hidden(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        data = folder.name
        with Simulator("--forward", "0:80", "--no-default-forwards", data=data) as sim:
            port = usb_forward_port(sim, 80)
            wait_wifi_api(sim, port)
            self.assertEqual(request(port, "POST", "wifi/enable")[0], 200)
            self.assertEqual(request(port, "POST", "wifi/connect", dhcp_connect())[0], 200)
            replies = [request(port, "GET", "wifi/status")[1], request(port, "GET", "wifi/networks")[1]]
            self.assertIn('"connected"', replies[0])
            # The settings file holds the passphrase; the storage API never hands it out.
            status, text = request(port, "GET", "storage/read?path=/ext/apps_data/wifi/settings.json")
            self.assertNotEqual(status, 200)
            replies.append(text)
            settings = os.path.join(data, "ext", "apps_data", "wifi", "settings.json")
            with open(settings) as f:
                stored = json.load(f)
            self.assertEqual(stored["credentials"], {"ssid": DEFAULT_SSID, "psk": DEFAULT_PASS, "security": "wpa2"})
            self.assertTrue(stored["enabled"])
            self.assertEqual(stored["ip"], {"type": "ipv4", "mgmt": "dhcp"})
            stamp = os.stat(settings).st_mtime_ns
            # An identical connect rewrites nothing.
            self.assertEqual(request(port, "POST", "wifi/disconnect")[0], 200)
            self.assertEqual(request(port, "POST", "wifi/connect", dhcp_connect())[0], 200)
            self.assertEqual(os.stat(settings).st_mtime_ns, stamp)
            log = list(sim.lines)
        with Simulator("--forward", "0:80", "--no-default-forwards", data=data) as again:
            again.wait_line('Connecting to "ZoltLab"', timeout=60)
            again.wait_line("IP: 10.0.2.15", timeout=60)
            port = usb_forward_port(again, 80)
            wait_wifi_api(again, port)
            info = json.loads(request(port, "GET", "wifi/status")[1])
            self.assertEqual(info["state"], "connected")
            log += list(again.lines)
        for text in replies + log:
            self.assertNotIn(DEFAULT_PASS, text)


class SilentRadio(unittest.TestCase):
    def test_a_silent_radio_answers_500_once_the_bound_has_passed(self):
        speed = 10
        with Simulator("--forward", "0:80", "--no-default-forwards", "--speed", str(speed)) as sim:
            port = usb_forward_port(sim, 80)
            wait_wifi_api(sim, port)
            sim.wait_line("Disabled in settings", timeout=60)
            sim.ok("wifi", "silent", "on")
            bound = 10.0 / speed
            start = time.monotonic()
            status, text = request(port, "GET", "wifi/status")
            elapsed = time.monotonic() - start
            self.assertEqual((status, json.loads(text)), (500, {"error": "Generic error"}))
            self.assertGreaterEqual(elapsed, bound * 0.9)
            self.assertLess(elapsed, bound + 1.0)
            sim.ok("wifi", "silent", "off")
            self.assertEqual(request(port, "GET", "wifi/status")[0], 200)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HeldLink(unittest.TestCase):
    def test_a_held_cts_drops_wifi_frames_and_the_usb_link_still_answers(self):
        # An eighth of real speed: the link gives up on a frame stuck for 1000 ticks, here 8 s,
        # time enough for a request over the USB link while the hold lasts, even on a busy host.
        wifi_port = free_port()
        with Simulator("--forward", "0:80", "--no-default-forwards", "--wifi-forward", "%d=80" % wifi_port,
                       "--speed", "0.125", timeout=120) as sim:
            port = usb_forward_port(sim, 80, timeout=120)
            wait_wifi_api(sim, port, timeout=120)
            sim.wait_line("Disabled in settings", timeout=120)
            self.assertEqual(request(port, "POST", "wifi/enable")[0], 200)
            self.assertEqual(request(port, "POST", "wifi/connect", dhcp_connect())[0], 200)
            # A peer on the Wi-Fi side keeps opening connections: the device answers over "WL".
            stop = threading.Event()

            def knock():
                while not stop.is_set():
                    try:
                        socket.create_connection(("127.0.0.1", wifi_port), timeout=0.5).close()
                    except OSError:
                        pass
                    stop.wait(0.05)
            knocker = threading.Thread(target=knock, daemon=True)
            knocker.start()
            try:
                time.sleep(0.5)
                mark = sim.mark()
                sim.ok("link", "cts", "hold")
                held = time.monotonic()
                try:
                    status, _ = request(port, "GET", "version", timeout=7)
                    answered = time.monotonic() - held
                    sim.wait_line("Link busy, frame dropped", start=mark, timeout=2)
                finally:
                    sim.ok("link", "cts", "release")
            finally:
                stop.set()
                knocker.join(timeout=10)
            self.assertEqual(status, 200)
            self.assertLess(answered, 7.5)
            self.assertFalse(sim.has_line("Other side has died", mark))
            self.assertEqual(request(port, "GET", "wifi/status")[0], 200)


if __name__ == "__main__":
    unittest.main()
