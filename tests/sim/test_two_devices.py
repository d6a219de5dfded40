"""Two devices side by side on one LAN: a bridge in a network namespace the test makes and
removes, with the access point's address and dnsmasq on it, and one TAP interface per device's
Wi-Fi link on the bridge. Each device has its own data folder (so its own chip id, Wi-Fi and USB
addresses) and its own USB link on a TAP interface of its own, where its mDNS responder answers
the host name its folder's settings name. Both must take a lease of their own and answer HTTP at
their own address with their own state. Nothing leaves the namespace. Needs root; skipped
otherwise."""

import json
import os
import re
import socket
import subprocess
import tempfile
import unittest

from tap_lan import TapLan, run, skip_reason
from test_usb_tap import MDNS_QUERY, parse_records
from test_wifi_tap import WIFI_SETTINGS
from zoltsim import Simulator, limit, prepare_data

BRIDGE = "zbr0"
AP = "10.0.7.1"
FIRST = "10.0.7.23"

# One row per device: its Wi-Fi TAP on the bridge, its USB link's TAP with the device's address
# and the host's, the mDNS host name and the API key its folder holds.
DEVICES = (
    {"wifi": "zwifiL", "usb": "zusbL", "usb_ip": "10.0.4.20", "host_ip": "10.0.4.21",
     "name": "zolt-left", "key": "lkey1234"},
    {"wifi": "zwifiR", "usb": "zusbR", "usb_ip": "10.0.5.20", "host_ip": "10.0.5.21",
     "name": "zolt-right", "key": "rkey5678"},
)

REASON = skip_reason("curl")

MAC = re.compile(r"lladdr ([0-9a-f:]{17})")


def folder_files(device):
    return {
        "ext/apps_data/wifi/settings.json": WIFI_SETTINGS,
        # The API in key mode, each device with its own key: peers on the LAN need it.
        "ext/apps_data/web_server/access.json":
            json.dumps({"access_mode": 2, "access_key": device["key"]}),
        "ext/data/settings/usb_network_settings.json":
            json.dumps({"hostname": device["name"], "ip": device["usb_ip"]}),
        "ext/whoami.txt": device["name"],
    }


@unittest.skipIf(REASON, REASON or "")
class TwoDevicesOnOneLan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.lan, cls.sims = None, []
        try:
            d = cls.tmp.name
            cls.lan = TapLan("zolt-two-%d" % os.getpid(), BRIDGE, AP, FIRST, d,
                             members=[dev["wifi"] for dev in DEVICES], count=len(DEVICES))
            cls.nsexec = cls.lan.nsexec
            for dev in DEVICES:
                run(*cls.nsexec, "ip", "tuntap", "add", "dev", dev["usb"], "mode", "tap")
                run(*cls.nsexec, "ip", "addr", "add", dev["host_ip"] + "/24", "dev", dev["usb"])
            for dev in DEVICES:
                data = prepare_data(folder_files(dev), data=tempfile.mkdtemp(dir=d))
                cls.sims.append(Simulator("--no-default-forwards", "--usb-tap", dev["usb"],
                                          "--wifi-tap", dev["wifi"], prefix=cls.nsexec,
                                          data=data, timeout=60))
            # Each device logs the address its join took; both leases are then in dnsmasq's
            # file, one per device.
            cls.addresses = [cls.joined(sim) for sim in cls.sims]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for sim in cls.sims:
            sim.close()
        cls.sims = []
        if cls.lan:
            cls.lan.close()
            cls.lan = None
        cls.tmp.cleanup()

    @classmethod
    def joined(cls, sim):
        line = sim.wait_line("IP: 10.0.7.", timeout=120)
        return re.search(r"IP: (10\.0\.7\.\d+)", line).group(1)

    def curl(self, url, *headers, interface=None):
        """(status, body) of a GET from inside the namespace."""
        args = []
        for h in headers:
            args += ["-H", h]
        if interface:
            args += ["--interface", interface]
        r = run(*self.nsexec, "curl", "-s", "-m", str(int(limit(30))), "-o", "-", "-w",
                "\n%{http_code}", *args, url, timeout=60, check=False)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    def neighbour_mac(self, address, interface):
        out = run(*self.nsexec, "ip", "neigh", "show", address, "dev", interface).stdout
        found = MAC.search(out)
        self.assertTrue(found, out)
        return found.group(1)

    def leases(self):
        """dnsmasq's leases: {address: hardware address}."""
        with open(self.lan.leases) as f:
            return {w[2]: w[1] for w in (line.split() for line in f) if len(w) >= 3}

    def test_each_device_takes_its_own_lease_with_its_own_mac(self):
        self.assertEqual(len(set(self.addresses)), 2, self.addresses)
        leases = self.leases()
        for address in self.addresses:
            self.assertIn(address, leases)
        wifi_macs = [leases[a] for a in self.addresses]
        self.assertNotEqual(wifi_macs[0], wifi_macs[1])
        for mac in wifi_macs:
            self.assertTrue(mac.startswith("02:5a:4c:"), mac)
        # The LAN sees each address at its own lease's hardware address.
        for dev, address, mac in zip(DEVICES, self.addresses, wifi_macs):
            self.assertEqual(self.curl("http://%s/api/version" % address,
                                       "X-API-Token: " + dev["key"])[0], 200)
            self.assertEqual(self.neighbour_mac(address, BRIDGE), mac)

    def test_each_device_answers_http_at_its_own_address_with_its_own_state(self):
        for i, (dev, address) in enumerate(zip(DEVICES, self.addresses)):
            token = "X-API-Token: " + dev["key"]
            status, body = self.curl("http://%s/api/wifi/status" % address, token)
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["ip_config"]["address"], address)
            status, body = self.curl("http://%s/api/storage/read?path=/ext/whoami.txt" % address,
                                     token)
            self.assertEqual((status, body), (200, dev["name"]))
            # The other device's key opens nothing here.
            other = DEVICES[1 - i]["key"]
            status, body = self.curl("http://%s/api/wifi/status" % address,
                                     "X-API-Token: " + other)
            self.assertEqual(status, 403, body)

    def test_usb_links_differ_in_mac_and_answer_their_own_mdns_name(self):
        script = os.path.join(self.tmp.name, "mdns_query.py")
        with open(script, "w") as f:
            f.write(MDNS_QUERY)
        macs = []
        for dev in DEVICES:
            status, body = self.curl("http://%s/api/version" % dev["usb_ip"],
                                     interface=dev["usb"])
            self.assertEqual(status, 200, body)
            macs.append(self.neighbour_mac(dev["usb_ip"], dev["usb"]))
            r = subprocess.run([*self.nsexec, "/usr/bin/python3", script, dev["name"] + ".local",
                                "1", dev["host_ip"]], capture_output=True, timeout=limit(60))
            self.assertEqual(r.returncode, 0, r.stderr)
            answers = [socket.inet_ntoa(rd) for name, t, _, rd in parse_records(r.stdout)
                       if t == 1 and name == dev["name"] + ".local"]
            self.assertEqual(answers, [dev["usb_ip"]])
        self.assertNotEqual(macs[0], macs[1])


if __name__ == "__main__":
    unittest.main()
