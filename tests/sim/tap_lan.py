"""A network namespace the test makes and removes, holding the Wi-Fi link's TAP interface with the
access point's address and dnsmasq on it: the lease for one device address, and every name under
".test" answered with the access point. Nothing leaves the namespace. Needs root.

With `members`, the access point's interface is a bridge and the members are TAP interfaces on
it, one per device, so several devices share the one LAN and dnsmasq's `count` addresses."""

import os
import shutil
import subprocess
import unittest

from zoltsim import limit


def skip_reason(*tools):
    """Why a test on the TAP LAN cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and TAP interfaces"
    for tool in ("ip", "dnsmasq", *tools):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    return None


def run(*cmd, timeout=60, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=limit(timeout))
    if check and r.returncode != 0:
        raise AssertionError("%s -> %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def stop(proc):
    """Ends a process the test started, by its handle."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class TapLan:
    """`nsexec` runs a command in the namespace; `spawn` starts a daemon there that `close`
    stops. Raises unittest.SkipTest where namespaces or TAP interfaces are not available."""

    def __init__(self, name, tap, ap, device, folder, members=(), count=1):
        self.name, self.tap, self.ap, self.device = name, tap, ap, device
        self.nsexec = ("ip", "netns", "exec", name)
        self.daemons = []
        r = run("ip", "netns", "add", name, check=False)
        if r.returncode != 0:
            raise unittest.SkipTest("network namespaces are not available: " + r.stderr.strip())
        try:
            run(*self.nsexec, "ip", "link", "set", "lo", "up")
            if members:
                run(*self.nsexec, "ip", "link", "add", "name", tap, "type", "bridge")
            for member in members or (tap,):
                r = run(*self.nsexec, "ip", "tuntap", "add", "dev", member, "mode", "tap", check=False)
                if r.returncode != 0:
                    raise unittest.SkipTest("TAP interfaces are not available: " + r.stderr.strip())
                run(*self.nsexec, "ip", "link", "set", member, "mtu", "1005")
                if members:
                    run(*self.nsexec, "ip", "link", "set", member, "master", tap, "up")
            if members:
                run(*self.nsexec, "ip", "link", "set", tap, "mtu", "1005")
            head, last = device.rsplit(".", 1)
            last_device = "%s.%d" % (head, int(last) + count - 1)
            run(*self.nsexec, "ip", "addr", "add", ap + "/24", "dev", tap)
            run(*self.nsexec, "ip", "link", "set", tap, "up")
            self.dnsmasq_log = os.path.join(folder, "dnsmasq.log")
            self.leases = os.path.join(folder, "dnsmasq.leases")
            self.spawn("dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                       "--no-resolv", "--no-hosts", "--user=root", "--interface=" + tap, "--bind-dynamic",
                       "--dhcp-range=%s,%s,255.255.255.0,1h" % (device, last_device), "--dhcp-authoritative",
                       "--no-ping", "--dhcp-option=option:router," + ap,
                       "--dhcp-option=option:dns-server," + ap, "--address=/test/" + ap,
                       "--dhcp-leasefile=" + self.leases, "--pid-file=" + os.path.join(folder, "dnsmasq.pid"),
                       "--log-queries", "--log-dhcp", "--log-facility=" + self.dnsmasq_log)
        except BaseException:
            self.close()
            raise

    def spawn(self, *cmd):
        proc = subprocess.Popen([*self.nsexec, *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.daemons.append(proc)
        return proc

    def dnsmasq_text(self):
        try:
            with open(self.dnsmasq_log) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        for proc in self.daemons:
            stop(proc)
        self.daemons = []
        subprocess.run(["ip", "netns", "delete", self.name], capture_output=True, timeout=30)
