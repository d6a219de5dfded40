"""The USB network link on a TAP interface inside a network namespace the test makes: real tools
(busybox udhcpc, ping, iperf 2, a one-shot mDNS query, avahi) meet the device's DHCP server, ARP,
mDNS responder and iperf server. Needs root; skipped otherwise."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from zoltsim import Simulator, usbhost_status

TAP = "zusb0"
DEVICE_IP = "10.0.4.20"

REASON = None
if os.geteuid() != 0:
    REASON = "needs root for network namespaces and TAP interfaces"
else:
    for tool in ("ip", "busybox", "ping", "iperf"):
        if shutil.which(tool) is None:
            REASON = "%s is not installed" % tool

DHCP_SCRIPT = """#!/bin/sh
# Records what udhcpc hands over and puts a lease on the interface.
env | grep -E '^(ip|subnet|lease|domain|router|dns|interface)=' | sort > "$(dirname "$0")/lease.$1"
if [ "$1" = bound ] || [ "$1" = renew ]; then
    ip addr flush dev "$interface"
    ip addr add "$ip/$subnet" dev "$interface"
fi
exit 0
"""


def run(*cmd, timeout=60, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError("%s -> %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def dns_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"


def read_name(msg, offset):
    labels = []
    jumped = False
    end = offset
    for _ in range(64):
        length = msg[offset]
        if length == 0:
            offset += 1
            break
        if length & 0xC0 == 0xC0:
            if not jumped:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | msg[offset + 1]
            jumped = True
            continue
        labels.append(msg[offset + 1:offset + 1 + length].decode())
        offset += 1 + length
    return ".".join(labels), (end if jumped else offset)


def parse_records(msg):
    """All resource records of a DNS message: (name, type, rdata offset, rdata)."""
    qd, an, ns, ar = struct.unpack("!HHHH", msg[4:12])
    offset = 12
    for _ in range(qd):
        _, offset = read_name(msg, offset)
        offset += 4
    records = []
    for _ in range(an + ns + ar):
        name, offset = read_name(msg, offset)
        rtype, _, _, rdlen = struct.unpack("!HHIH", msg[offset:offset + 10])
        offset += 10
        records.append((name, rtype, offset, msg[offset:offset + rdlen]))
        offset += rdlen
    return records


AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=%s
enable-dbus=yes
[publish]
disable-publishing=yes
[wide-area]
enable-wide-area=no
""" % TAP

# Runs inside the test's network namespace and a private mount namespace: a /run of its own holds
# the system bus and avahi's socket, so nothing of the machine's own daemons is touched.
AVAHI_SCRIPT = """#!/bin/sh
here=$(dirname "$0")
mount -t tmpfs tmpfs /run || exit 10
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork || exit 11
avahi-daemon -f "$here/avahi-daemon.conf" --no-chroot --no-rlimits -D || exit 12
status=1
for i in $(seq 1 50); do
    if avahi-resolve -4 -n zididuz.local > "$here/avahi-resolve.out" 2>&1; then
        status=0
        break
    fi
    sleep 0.2
done
avahi-browse -rpt _http._tcp > "$here/avahi-browse.out" 2>&1
avahi-daemon -k
kill "$(cat /run/dbus/pid)"
exit $status
"""

MDNS_QUERY = r'''
import socket, struct, sys
name, qtype, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
q = struct.pack("!HHHHHH", 0x1234, 0, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
q += struct.pack("!HH", qtype, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
s.bind((source, 0))
s.settimeout(1.0)
for attempt in range(10):
    s.sendto(q, ("224.0.0.251", 5353))
    try:
        data, _ = s.recvfrom(2048)
        sys.stdout.buffer.write(data)
        sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
'''


@unittest.skipIf(REASON, REASON or "")
class UsbTap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "zolt-usb-%d" % os.getpid()
        cls.tmp = tempfile.TemporaryDirectory()
        run("ip", "netns", "add", cls.ns)
        try:
            cls.nsexec = ("ip", "netns", "exec", cls.ns)
            run(*cls.nsexec, "ip", "link", "set", "lo", "up")
            run(*cls.nsexec, "ip", "tuntap", "add", "dev", TAP, "mode", "tap")
            cls.sim = Simulator("--no-default-forwards", "--usb-tap", TAP, prefix=cls.nsexec)
            deadline = time.time() + 30
            while usbhost_status(cls.sim).get("configured") != "yes":
                if time.time() > deadline:
                    raise AssertionError("not configured: " + cls.sim.ok("usbhost"))
                time.sleep(0.05)
            script = os.path.join(cls.tmp.name, "udhcpc.sh")
            with open(script, "w") as f:
                f.write(DHCP_SCRIPT)
            os.chmod(script, 0o755)
            cls.udhcpc = run(*cls.nsexec, "busybox", "udhcpc", "-i", TAP, "-n", "-q", "-t", "10",
                             "-T", "1", "-s", script, timeout=60, check=False)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "sim", None):
            cls.sim.close()
        subprocess.run(["ip", "netns", "delete", cls.ns], capture_output=True, timeout=30)
        cls.tmp.cleanup()

    def lease(self):
        path = os.path.join(self.tmp.name, "lease.bound")
        self.assertTrue(os.path.exists(path), self.udhcpc.stdout + self.udhcpc.stderr)
        with open(path) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)

    def in_ns(self, *cmd, timeout=60, check=True):
        return run(*self.nsexec, *cmd, timeout=timeout, check=check)

    def test_udhcpc_gets_the_first_pool_address(self):
        lease = self.lease()
        self.assertEqual(lease["ip"], "10.0.4.21")
        self.assertEqual(lease["subnet"], "255.255.255.0")
        self.assertEqual(lease["lease"], "86400")
        self.assertEqual(lease["domain"], "usb")
        self.assertNotIn("router", lease)
        self.assertNotIn("dns", lease)

    def test_device_answers_arp_with_its_own_mac(self):
        self.lease()
        self.in_ns("ping", "-c", "1", "-W", "2", DEVICE_IP)
        string5 = bytes.fromhex(self.sim.ok("usbhost", "descriptor", "string", "5").split()[1])
        host_mac = bytes.fromhex(string5[2:].decode("utf-16-le"))
        device_mac = host_mac[:5] + bytes([host_mac[5] ^ 1])
        neigh = self.in_ns("ip", "neigh", "show", DEVICE_IP, "dev", TAP).stdout
        self.assertIn(":".join("%02x" % b for b in device_mac), neigh)
        link = self.in_ns("ip", "link", "show", TAP).stdout
        self.assertIn(":".join("%02x" % b for b in host_mac), link)

    def test_large_ping_fits_the_segment(self):
        self.lease()
        r = self.in_ns("ping", "-c", "3", "-W", "2", "-s", "1480", DEVICE_IP, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(usbhost_status(self.sim)["oversize_dropped"], "0")

    def test_suspend_silences_the_link_until_resume(self):
        self.lease()
        self.in_ns("ping", "-c", "1", "-W", "2", DEVICE_IP)
        self.sim.ok("usbhost", "suspend")
        try:
            r = self.in_ns("ping", "-c", "2", "-W", "1", DEVICE_IP, check=False)
            self.assertNotEqual(r.returncode, 0, r.stdout)
        finally:
            self.sim.ok("usbhost", "resume")
        r = self.in_ns("ping", "-c", "3", "-W", "2", DEVICE_IP, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_iperf_to_the_device(self):
        self.lease()
        r = self.in_ns("iperf", "-c", DEVICE_IP, "-t", "2", "-y", "C", timeout=60, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = [l for l in r.stdout.splitlines() if l.strip()]
        self.assertTrue(lines, r.stderr)
        self.assertGreater(int(lines[-1].split(",")[-1]), 0)

    @unittest.skipIf(shutil.which("avahi-daemon") is None or shutil.which("unshare") is None,
                     "avahi-daemon is not installed")
    def test_avahi_resolves_the_host_and_browses_the_service(self):
        self.lease()
        d = self.tmp.name
        with open(os.path.join(d, "avahi-daemon.conf"), "w") as f:
            f.write(AVAHI_CONF)
        script = os.path.join(d, "avahi.sh")
        with open(script, "w") as f:
            f.write(AVAHI_SCRIPT)
        os.chmod(script, 0o755)
        r = subprocess.run([*self.nsexec, "unshare", "--mount", "--propagation", "private", script],
                           capture_output=True, text=True, timeout=120)

        def read(name):
            path = os.path.join(d, name)
            if not os.path.exists(path):
                return ""
            with open(path) as f:
                return f.read()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + read("avahi-resolve.out"))
        self.assertRegex(read("avahi-resolve.out"), r"zididuz\.local\s+10\.0\.4\.20")
        browse = read("avahi-browse.out")
        resolved = [l for l in browse.splitlines() if l.startswith("=")]
        self.assertTrue(resolved, browse)
        fields = resolved[0].split(";")
        self.assertEqual(fields[3], "httpd")
        self.assertEqual(fields[8], "80")
        self.assertIn("path=/", fields[9])

    def query(self, name, qtype):
        script = os.path.join(self.tmp.name, "mdns_query.py")
        with open(script, "w") as f:
            f.write(MDNS_QUERY)
        r = subprocess.run([*self.nsexec, "/usr/bin/python3", script, name, str(qtype), "10.0.4.21"],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_mdns_host_and_http_service(self):
        self.lease()
        msg = self.query("zididuz.local", 1)
        a = [rd for name, t, _, rd in parse_records(msg) if t == 1 and name == "zididuz.local"]
        self.assertEqual([socket.inet_ntoa(rd) for rd in a], [DEVICE_IP])

        msg = self.query("_http._tcp.local", 12)
        records = parse_records(msg)
        ptr = [read_name(msg, off)[0] for name, t, off, _ in records if t == 12]
        self.assertIn("httpd._http._tcp.local", ptr)
        srv = [rd for name, t, _, rd in records if t == 33]
        txt = [rd for name, t, _, rd in records if t == 16]
        if not srv or not txt:
            # Answered in parts: ask for the instance's own records.
            msg = self.query("httpd._http._tcp.local", 33)
            srv = [rd for name, t, _, rd in parse_records(msg) if t == 33]
            msg = self.query("httpd._http._tcp.local", 16)
            txt = [rd for name, t, _, rd in parse_records(msg) if t == 16]
        self.assertEqual(struct.unpack("!HHH", srv[0][:6])[2], 80)
        self.assertEqual(txt[0], bytes([len("path=/")]) + b"path=/")


if __name__ == "__main__":
    unittest.main()
