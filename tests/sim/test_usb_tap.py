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
# A one-shot query goes out again after a second without an answer, as a one-shot querier of the
# protocol does: a responder answers nothing while it still probes its names after the link came
# up, and a datagram tells nothing else. A responder that never answers fails all ten.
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


# Runs inside the namespace as a second host on the link with an address of the device's pool
# and a hardware address of its own, speaking Ethernet, ARP, IPv4 and TCP through a packet
# socket on the TAP interface (the namespace's own stack never sees its frames). It opens a
# shell, types "echo ok ", and then sends those 8 bytes again followed by "overlap\r" as one
# segment split into two IP fragments, the first holding only 4 of the data bytes: the
# reassembled segment reaches the shell with its first buffer trimmed to nothing. Prints what
# the shell answered.
OVERLAP_PEER = r"""
import socket, struct, sys, time
tap, device, me = sys.argv[1], socket.inet_aton(sys.argv[2]), socket.inet_aton(sys.argv[3])
my_mac = bytes.fromhex("027a6f6c7499")
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((tap, 0))
device_mac = None

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF

def arp(op, target_mac, target_ip):
    body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, op, my_mac, me, target_mac, target_ip)
    s.send((target_mac if op == 2 else b"\xff" * 6) + my_mac + b"\x08\x06" + body)

def ip_packet(ident, flags_offset, payload):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, flags_offset, 64, 6, 0,
                         me, device)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload

def tcp_segment(sport, seq, ack, flags, data=b""):
    header = struct.pack("!HHIIBBHHH", sport, 23, seq, ack, 5 << 4, flags, 8192, 0, 0)
    pseudo = me + device + struct.pack("!BBH", 0, 6, len(header) + len(data))
    total = checksum(pseudo + header + data)
    return header[:16] + struct.pack("!H", total) + header[18:] + data

def send_ip(packet):
    s.send(device_mac + my_mac + b"\x08\x00" + packet)

def frames(seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        s.settimeout(max(0.01, deadline - time.time()))
        try:
            frame = s.recv(2048)
        except socket.timeout:
            return
        if frame[6:12] == my_mac:
            continue
        if frame[12:14] == b"\x08\x06" and frame[38:42] == me and frame[20:22] == b"\x00\x01":
            arp(2, frame[22:28], frame[28:32])
            continue
        yield frame

arp(1, b"\0" * 6, device)
for frame in frames(10):
    if frame[12:14] == b"\x08\x06" and frame[28:32] == device:
        device_mac = frame[22:28]
        break
if device_mac is None:
    sys.exit("no ARP answer")

sport, iss = 40123, 1000
send_ip(ip_packet(1, 0x4000, tcp_segment(sport, iss, 0, 0x02)))
seq, rcv, received = iss + 1, None, b""

def segments(seconds):
    global rcv, received
    for frame in frames(seconds):
        if frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        tcp = frame[14 + (frame[14] & 15) * 4:]
        if struct.unpack("!H", tcp[2:4])[0] != sport:
            continue
        their_seq, _ = struct.unpack("!II", tcp[4:12])
        flags = tcp[13]
        data = tcp[(tcp[12] >> 4) * 4:frame_len(frame) - 14 - (frame[14] & 15) * 4]
        if flags & 0x02:
            rcv = their_seq + 1
        elif data and their_seq == rcv:
            rcv += len(data)
            received += data
        send_ip(ip_packet(2, 0x4000, tcp_segment(sport, seq, rcv, 0x10)))
        yield flags

def frame_len(frame):
    return 14 + struct.unpack("!H", frame[16:18])[0]

def until(text, seconds):
    deadline = time.time() + seconds
    while text not in received and time.time() < deadline:
        for _ in segments(min(1, deadline - time.time())):
            if text in received:
                break
    return text in received

if not until(b">: ", 20):
    sys.exit("no prompt: %r" % received)
typed = b"echo ok "
send_ip(ip_packet(3, 0x4000, tcp_segment(sport, seq, rcv, 0x18, typed)))
if not until(typed, 10):
    sys.exit("no echo: %r" % received)
# The same 8 bytes again, then new ones; 20 header bytes and 4 data bytes in the first fragment.
segment = tcp_segment(sport, seq, rcv, 0x18, typed + b"overlap\r")
seq += len(typed)
send_ip(ip_packet(4, 0x2000, segment[:24]))
send_ip(ip_packet(4, 24 // 8, segment[24:]))
seq += len(b"overlap\r")
until(b"overlap\r\nok overlap\r\n", 10)
sys.stdout.buffer.write(received)
send_ip(ip_packet(5, 0x4000, tcp_segment(sport, seq, rcv, 0x04)))
"""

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

    def test_an_overlapping_fragmented_segment_leaves_every_service_answering(self):
        self.lease()
        script = os.path.join(self.tmp.name, "overlap_peer.py")
        with open(script, "w") as f:
            f.write(OVERLAP_PEER)
        r = subprocess.run([*self.nsexec, "/usr/bin/python3", script, TAP, DEVICE_IP, "10.0.4.22"],
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        # What followed the overlap reached the shell once, in order.
        self.assertIn(b"echo ok overlap\r\nok overlap\r\n", r.stdout)
        r = self.in_ns("ping", "-c", "2", "-W", "2", DEVICE_IP, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        shell = "import socket,sys\n" \
            "s=socket.create_connection((sys.argv[1],23),timeout=10)\n" \
            "d=b''\n" \
            "while b'>: ' not in d:\n" \
            "    c=s.recv(4096)\n" \
            "    if not c: break\n" \
            "    d+=c\n" \
            "s.sendall(b'echo still\\r')\n" \
            "while b'\\r\\nstill\\r\\n' not in d.split(b'>: ',1)[-1]:\n" \
            "    c=s.recv(4096)\n" \
            "    if not c: break\n" \
            "    d+=c\n" \
            "sys.stdout.buffer.write(d)\n"
        r = self.in_ns("/usr/bin/python3", "-c", shell, DEVICE_IP, timeout=60, check=False)
        self.assertIn("\nstill\n", r.stdout, r.stderr)
        http = "import http.client,sys\n" \
            "c=http.client.HTTPConnection(sys.argv[1],80,timeout=10)\n" \
            "c.request('GET','/')\n" \
            "print(c.getresponse().status)\n"
        r = self.in_ns("/usr/bin/python3", "-c", http, DEVICE_IP, timeout=60, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^[1-5][0-9][0-9]\n$")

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
