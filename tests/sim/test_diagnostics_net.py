"""The network diagnostic tests over the Wi-Fi link's TAP interface in a network namespace the
test makes and removes: a DHCP server hands the device 192.168.1.23, the namespace's interface
holds 192.168.1.1 and 192.168.1.50, and a UDP socket on 192.168.1.50:5000 takes what the WiFi
Adaptive Test sends. Nothing leaves the namespace."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from zoltsim import DEBUG_APPS, Simulator, open_debug_app, press_until, prepare_data, wait_for
from test_system_apps import shows

TAP = "zwifi0"
REASON = None
if os.geteuid() != 0:
    REASON = "needs root for network namespaces and TAP interfaces"
else:
    for tool in ("ip", "busybox"):
        if not shutil.which(tool):
            REASON = "%s is not installed" % tool

WIFI_SETTINGS = json.dumps({
    "version": 0,
    "enabled": True,
    "credentials": {"ssid": "ZoltLab", "psk": "zolt-desk-2026", "security": "wpa2"},
    "ip": {"type": "ipv4", "mgmt": "dhcp"},
})

UDHCPD_CONF = """start 192.168.1.23
end 192.168.1.23
interface %(tap)s
lease_file %(dir)s/udhcpd.leases
pidfile %(dir)s/udhcpd.pid
opt subnet 255.255.255.0
opt router 192.168.1.1
opt lease 86400
"""

# Counts the datagrams on 192.168.1.50:5000; keeps the first and the sizes seen.
RECEIVER = r'''
import json, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.1.50", 5000))
s.settimeout(0.2)
count, sizes, first = 0, set(), None
path = sys.argv[1]
last = 0
while True:
    try:
        data, _ = s.recvfrom(4096)
        count += 1
        sizes.add(len(data))
        if first is None:
            first = data.hex()
    except socket.timeout:
        pass
    if time.time() - last > 0.2:
        with open(path + ".tmp", "w") as f:
            json.dump({"count": count, "sizes": sorted(sizes), "first": first}, f)
        import os; os.replace(path + ".tmp", path)
        last = time.time()
'''


def run(*cmd, timeout=60, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError("%s -> %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


@unittest.skipIf(REASON, REASON or "")
class WifiAdaptive(unittest.TestCase):
    def setUp(self):
        self.ns = "zolt-wat-%d" % os.getpid()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        run("ip", "netns", "add", self.ns)
        self.addCleanup(lambda: subprocess.run(["ip", "netns", "delete", self.ns],
                                               capture_output=True, timeout=30))
        self.nsexec = ("ip", "netns", "exec", self.ns)
        run(*self.nsexec, "ip", "link", "set", "lo", "up")
        run(*self.nsexec, "ip", "tuntap", "add", "dev", TAP, "mode", "tap")
        run(*self.nsexec, "ip", "addr", "add", "192.168.1.1/24", "dev", TAP)
        run(*self.nsexec, "ip", "addr", "add", "192.168.1.50/24", "dev", TAP)
        run(*self.nsexec, "ip", "link", "set", TAP, "up")
        conf = os.path.join(self.tmp.name, "udhcpd.conf")
        with open(conf, "w") as f:
            f.write(UDHCPD_CONF % {"tap": TAP, "dir": self.tmp.name})
        open(os.path.join(self.tmp.name, "udhcpd.leases"), "w").close()
        self.udhcpd = subprocess.Popen([*self.nsexec, "busybox", "udhcpd", "-f", conf],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, self.udhcpd)
        self.counts = os.path.join(self.tmp.name, "counts.json")
        script = os.path.join(self.tmp.name, "receiver.py")
        with open(script, "w") as f:
            f.write(RECEIVER)
        self.receiver = subprocess.Popen([*self.nsexec, sys.executable, script, self.counts])
        self.addCleanup(self.stop, self.receiver)
        self.data = prepare_data({"ext/apps_data/wifi/settings.json": WIFI_SETTINGS},
                                 data=tempfile.mkdtemp(dir=self.tmp.name))

    def stop(self, proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)

    def received(self):
        try:
            with open(self.counts) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"count": 0, "sizes": [], "first": None}

    def test_datagrams_reach_the_target_until_back(self):
        sim = Simulator("--no-default-forwards", "--wifi-tap", TAP, prefix=self.nsexec,
                        data=self.data, switch="status")
        self.addCleanup(sim.close)
        sim.wait_line("IP: 192.168.1.23", timeout=90)
        open_debug_app(sim, DEBUG_APPS.index("WiFi Adaptive Test"), "WiFi Adaptive Test")
        sim.wait_line("[WifiAdaptiveTest] \x1b[0mWorker started", timeout=30)
        for text in ("Device address:", "192.168.1.23", "Target address:", "192.168.1.50"):
            self.assertTrue(wait_for(lambda: shows(sim.settled_capture("back"), text, "cubic_12")),
                            text)
        self.assertTrue(wait_for(lambda: self.received()["count"] >= 20, timeout=60),
                        self.received())
        got = self.received()
        self.assertEqual(got["sizes"], [977])
        first = bytes.fromhex(got["first"])
        self.assertEqual(first[:3], b"\x00\x01\x02")
        self.assertEqual(first[-1], 0xD3)
        self.assertEqual(first, bytes(i % 255 for i in range(977)))
        mark = sim.mark()
        try:
            press_until(sim, ("key", "back", "short"),
                        lambda: sim.has_line("[WifiAdaptiveTest] \x1b[0mWorker stopped", mark))
        except AssertionError:
            raise AssertionError("no stop:\n" + "".join(sim.lines[-40:]) + sim.ok("input"))
        sim.wait_line("App returned", timeout=30, start=mark)
        # Datagrams the worker handed over before it stopped still drain through the radio and
        # the TAP; on a loaded host that takes a while. A worker left running never settles.
        self.assertTrue(wait_for(self.settled, timeout=30), "datagrams never stop")
        before = self.received()["count"]
        time.sleep(2)
        self.assertEqual(self.received()["count"], before, "datagrams after the stop")

    def settled(self):
        """Whether no datagram arrived within the last second (the receiver's file lags 0.2 s)."""
        before = self.received()["count"]
        time.sleep(1)
        return self.received()["count"] == before


class WifiAdaptiveWithoutWifi(unittest.TestCase):
    def test_only_the_connect_message(self):
        with Simulator("--no-default-forwards", switch="status") as sim:
            mark = sim.mark()
            open_debug_app(sim, DEBUG_APPS.index("WiFi Adaptive Test"), "WiFi Adaptive Test")
            self.assertTrue(wait_for(lambda: shows(sim.settled_capture("back"), "Please connect to AP",
                                                   "cubic_12")))
            mark2 = sim.mark()
            press_until(sim, ("key", "back", "short"), lambda: sim.has_line("App returned", mark2))
            self.assertFalse(sim.has_line("Worker started", mark))


if __name__ == "__main__":
    unittest.main()
