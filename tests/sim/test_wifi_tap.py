"""The Wi-Fi link's TAP interface in a network namespace the test makes and removes, with real
peers on the access point's side: dnsmasq hands out the lease and answers every name under
".test" with the access point, ntpsec (orphan mode, no servers, the clock left alone) gives the
time. The API is reached over the USB link's forward inside the same namespace and over the LAN.
Nothing leaves the namespace. Needs root; skipped otherwise."""

import datetime
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from zoltsim import Simulator, limit, log_tick, prepare_data, usb_forward_port

TAP = "zwifi0"
AP = "10.0.6.1"
DEVICE = "10.0.6.23"
KEY = "tap-key9"
PASSPHRASE = "zolt-desk-2026"
# Five minutes of ticks until the first time request pass in a minute; faster, a loaded machine
# lets the SNTP client's 3 s of ticks run out before the answer is in.
SPEED = 5
OFFSET = datetime.timedelta(hours=4)

REASON = None
if os.geteuid() != 0:
    REASON = "needs root for network namespaces and TAP interfaces"
else:
    for tool in ("ip", "dnsmasq", "ntpd", "curl"):
        if shutil.which(tool) is None:
            REASON = "%s is not installed" % tool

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


def run(*cmd, timeout=60, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=limit(timeout))
    if check and r.returncode != 0:
        raise AssertionError("%s -> %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


@unittest.skipIf(REASON, REASON or "")
class WifiTap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "zolt-wtap-%d" % os.getpid()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.daemons = []
        cls.sim = None
        r = run("ip", "netns", "add", cls.ns, check=False)
        if r.returncode != 0:
            cls.tmp.cleanup()
            raise unittest.SkipTest("network namespaces are not available: " + r.stderr.strip())
        try:
            cls.nsexec = ("ip", "netns", "exec", cls.ns)
            run(*cls.nsexec, "ip", "link", "set", "lo", "up")
            r = run(*cls.nsexec, "ip", "tuntap", "add", "dev", TAP, "mode", "tap", check=False)
            if r.returncode != 0:
                raise unittest.SkipTest("TAP interfaces are not available: " + r.stderr.strip())
            run(*cls.nsexec, "ip", "link", "set", TAP, "mtu", "1005")
            run(*cls.nsexec, "ip", "addr", "add", AP + "/24", "dev", TAP)
            run(*cls.nsexec, "ip", "link", "set", TAP, "up")
            d = cls.tmp.name
            cls.dnsmasq_log = os.path.join(d, "dnsmasq.log")
            cls.leases = os.path.join(d, "dnsmasq.leases")
            cls.daemons.append(subprocess.Popen([
                *cls.nsexec, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                "--no-resolv", "--no-hosts", "--user=root", "--interface=" + TAP, "--bind-dynamic",
                "--dhcp-range=%s,%s,255.255.255.0,1h" % (DEVICE, DEVICE), "--dhcp-authoritative",
                "--no-ping", "--dhcp-option=option:router," + AP,
                "--dhcp-option=option:dns-server," + AP, "--address=/test/" + AP,
                "--dhcp-leasefile=" + cls.leases, "--pid-file=" + os.path.join(d, "dnsmasq.pid"),
                "--log-queries", "--log-dhcp", "--log-facility=" + cls.dnsmasq_log],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            conf = os.path.join(d, "ntp.conf")
            with open(conf, "w") as f:
                f.write(NTP_CONF)
            cls.ntpd_log = os.path.join(d, "ntpd.log")
            cls.daemons.append(subprocess.Popen([*cls.nsexec, "ntpd", "-n", "-c", conf, "-l", cls.ntpd_log],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            data = prepare_data({"ext/apps_data/wifi/settings.json": WIFI_SETTINGS,
                                 "ext/apps_data/web_server/access.json": ACCESS},
                                data=tempfile.mkdtemp(dir=d))
            cls.sim = Simulator("--no-default-forwards", "--forward", "0:80", "--wifi-tap", TAP,
                                "--speed", str(SPEED), prefix=cls.nsexec, data=data, timeout=60)
            cls.usb_port = usb_forward_port(cls.sim, 80)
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
        for proc in cls.daemons:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)
        cls.daemons = []
        subprocess.run(["ip", "netns", "delete", cls.ns], capture_output=True, timeout=30)
        cls.tmp.cleanup()

    @classmethod
    def connected(cls):
        r = run(*cls.nsexec, "curl", "-s", "-m", "10", "http://127.0.0.1:%d/api/wifi/status" % cls.usb_port,
                timeout=30, check=False)
        try:
            info = json.loads(r.stdout)
        except ValueError:
            return False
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
