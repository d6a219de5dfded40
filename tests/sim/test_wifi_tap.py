"""The Wi-Fi link's TAP interface in a network namespace the test makes and removes, with real
peers on the access point's side: dnsmasq hands out the lease and answers every name under
".test" with the access point, ntpsec (orphan mode, no servers, the clock left alone) gives the
time. The API is reached over the USB link's forward inside the same namespace and over the LAN.
Nothing leaves the namespace. Needs root; skipped otherwise."""

import datetime
import json
import os
import tempfile
import time
import unittest

from tap_lan import TapLan, run, skip_reason
from zoltsim import Simulator, limit, listening_ports, log_tick, prepare_data, usb_forward_port, wait_for

TAP = "zwifi0"
AP = "10.0.6.1"
DEVICE = "10.0.6.23"
KEY = "tap-key9"
PASSPHRASE = "zolt-desk-2026"
# Five minutes of ticks until the first time request pass in a minute; faster, a loaded machine
# lets the SNTP client's 3 s of ticks run out before the answer is in.
SPEED = 5
OFFSET = datetime.timedelta(hours=4)

REASON = skip_reason("ntpd", "curl")

WIFI_SETTINGS = json.dumps({
    "version": 0,
    "enabled": True,
    "credentials": {"ssid": "ZoltLab", "psk": PASSPHRASE, "security": "wpa2"},
    "ip": {"type": "ipv4", "mgmt": "dhcp"},
})
# The API in key mode: peers other than the USB host need the token.
ACCESS = json.dumps({"access_mode": 2, "access_key": KEY})
# Serves its own clock at stratum 5 within a second or two; never steers the host's clock.
NTP_CONF = "tos orphan 5 orphanwait 0\ndisable ntp\ndisable kernel\n"


@unittest.skipIf(REASON, REASON or "")
class WifiTap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.lan = cls.sim = None
        try:
            d = cls.tmp.name
            cls.lan = TapLan("zolt-wtap-%d" % os.getpid(), TAP, AP, DEVICE, d)
            cls.nsexec = cls.lan.nsexec
            cls.dnsmasq_log, cls.leases = cls.lan.dnsmasq_log, cls.lan.leases
            conf = os.path.join(d, "ntp.conf")
            with open(conf, "w") as f:
                f.write(NTP_CONF)
            cls.ntpd_log = os.path.join(d, "ntpd.log")
            cls.lan.spawn("ntpd", "-n", "-c", conf, "-l", cls.ntpd_log)
            data = prepare_data({"ext/apps_data/wifi/settings.json": WIFI_SETTINGS,
                                 "ext/apps_data/web_server/access.json": ACCESS},
                                data=tempfile.mkdtemp(dir=d))
            cls.sim = Simulator("--no-default-forwards", "--forward", "0:80", "--wifi-tap", TAP,
                                "--speed", str(SPEED), prefix=cls.nsexec, data=data, timeout=60)
            cls.usb_port = usb_forward_port(cls.sim, 80)
            if not wait_for(lambda: 80 in listening_ports(cls.sim), timeout=60):
                raise AssertionError("the web server does not listen")
            # Joined from the settings file with dnsmasq's lease (also should the lease come
            # after the join's own bound: DHCP goes on).
            deadline = time.time() + limit(120)
            while not cls.connected():
                if time.time() > deadline:
                    raise AssertionError("no lease:\n" + cls.sim.stderr()[-3000:])
                time.sleep(0.5)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.sim:
            cls.sim.close()
            cls.sim = None
        if cls.lan:
            cls.lan.close()
            cls.lan = None
        cls.tmp.cleanup()

    @classmethod
    def connected(cls):
        """Whether the Wi-Fi resource says the device joined with its lease (it must answer)."""
        r = run(*cls.nsexec, "curl", "-sS", "-f", "-m", str(int(limit(30))),
                "http://127.0.0.1:%d/api/wifi/status" % cls.usb_port, timeout=60, check=False)
        if r.returncode != 0:
            raise AssertionError("wifi/status did not answer: %s\n%s" % (r.stderr, cls.sim.stderr()[-3000:]))
        info = json.loads(r.stdout)
        return info.get("state") == "connected" and info.get("ip_config", {}).get("address") == DEVICE

    def read(self, path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    def curl(self, url, *headers):
        """(status, body) of a GET from inside the namespace."""
        args = []
        for h in headers:
            args += ["-H", h]
        r = run(*self.nsexec, "curl", "-s", "-m", str(int(limit(30))), "-o", "-", "-w", "\n%{http_code}",
                *args, url, timeout=60, check=False)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    def test_dnsmasq_gives_the_lease_and_ntpsec_the_time(self):
        self.assertIn(DEVICE, self.read(self.leases))
        status, body = self.curl("http://127.0.0.1:%d/api/wifi/status" % self.usb_port)
        self.assertEqual(status, 200, body)
        info = json.loads(body)
        self.assertEqual((info["state"], info["ip_config"]["address"]), ("connected", DEVICE))

        # The first request goes out five minutes of ticks after the start; on a loaded machine
        # it may be lost and the next one, five minutes later, sets the clock.
        exact = self.sim.wait_line("Exact UTC time: ", timeout=2 * 300 / SPEED + 120)
        seen = datetime.datetime.utcnow()
        self.sim.wait_line("SNTP time update successful")
        text = exact.split("Exact UTC time: ")[1].strip()
        served = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f")
        # ntpsec serves the host's clock: what arrived is the host's UTC of a moment ago.
        self.assertLessEqual(abs((seen - served).total_seconds()), 2, text)

        # The clock holds that time plus four hours, and has run on with the ticks since.
        before = int(self.sim.ok("time").split()[-1])
        clock = datetime.datetime.strptime(self.sim.ok("chip", "rtc").split("OK ")[-1].strip(),
                                           "%Y-%m-%d %H:%M:%S")
        after = int(self.sim.ok("time").split()[-1])
        set_at = log_tick(exact)
        low = served.replace(microsecond=0) + OFFSET + datetime.timedelta(milliseconds=before - set_at)
        high = served + OFFSET + datetime.timedelta(milliseconds=after - set_at)
        self.assertGreaterEqual(clock, low - datetime.timedelta(seconds=2), (clock, low))
        self.assertLessEqual(clock, high + datetime.timedelta(seconds=2), (clock, high))

        # The name came from dnsmasq.
        self.assertIn("query[A] time.test from " + DEVICE, self.read(self.dnsmasq_log))

    def test_a_peer_on_the_lan_needs_the_key(self):
        lan = "http://%s/api/" % DEVICE
        status, body = self.curl(lan + "wifi/status")
        self.assertEqual(status, 403, body)
        self.assertEqual(json.loads(body), {"error": "Forbidden"})
        status, body = self.curl(lan + "wifi/status", "X-API-Token: wrong-key")
        self.assertEqual(status, 403, body)
        status, body = self.curl(lan + "wifi/status", "X-API-Token: " + KEY)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["ip_config"]["address"], DEVICE)
        # Even with the key, the settings file with the passphrase is not handed out.
        status, body = self.curl(lan + "storage/read?path=/ext/apps_data/wifi/settings.json",
                                 "X-API-Token: " + KEY)
        self.assertEqual(status, 403, body)
        self.assertNotIn(PASSPHRASE, body)
        # The USB host needs no key.
        status, body = self.curl("http://127.0.0.1:%d/api/wifi/status" % self.usb_port)
        self.assertEqual(status, 200, body)
        for line in self.sim.lines:
            self.assertNotIn(PASSPHRASE, line)


if __name__ == "__main__":
    unittest.main()
