"""USB link benchmark: iperf 2 throughput through the whole link (slirp forward; the TAP in a
namespace of its own when root) beside the stack's own loopback transfer in the same run, and the
device's instructions per NTB under callgrind (an x86 proxy for the Cortex-M33) against 160 MHz
times that NTB's bus time at 480 and 12 Mbit/s."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

PROBE, SIM, LOOPBACK = sys.argv[1:4]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "sim"))
os.environ["ZOLT_SIM"] = SIM
import zoltsim  # noqa: E402

CPU_HZ = 160e6


def iperf_rate(*target):
    r = subprocess.run(["iperf", "-c", *target, "-t", "5", "-y", "C"], capture_output=True,
                       text=True, timeout=120)
    lines = [l for l in r.stdout.splitlines() if l.strip()]
    if r.returncode != 0 or not lines:
        return None
    return int(lines[-1].split(",")[-1])


def lwip_loopback_rate():
    """The loopback bench's lwIP row (bytes per second, 1024-based) in bits per second."""
    r = subprocess.run([LOOPBACK, "--benchmark_filter=lwip"], capture_output=True, text=True,
                       timeout=600)
    text = re.sub(r"\x1b\[[0-9;]*m", "", r.stdout)
    scale = {"": 1, "k": 1024, "M": 1024 ** 2, "G": 1024 ** 3}
    for line in text.splitlines():
        m = re.search(r"lwip\S*\s.*?([\d.]+)([kMG]?)/s\s*$", line)
        if m:
            return float(m.group(1)) * scale[m.group(2)] * 8
    return None


def slirp_rate():
    with zoltsim.Simulator("--no-default-forwards", "--forward", "0:5001") as sim:
        port = zoltsim.usb_forward_port(sim, 5001)
        return iperf_rate("127.0.0.1", "-p", str(port))


def tap_rate():
    if os.geteuid() != 0:
        return None
    ns = "zolt-usb-bench-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        nsexec = ("ip", "netns", "exec", ns)
        subprocess.run([*nsexec, "ip", "tuntap", "add", "dev", "zusb0", "mode", "tap"], check=True)
        subprocess.run([*nsexec, "ip", "link", "set", "zusb0", "up"], check=True)
        subprocess.run([*nsexec, "ip", "addr", "add", "10.0.4.99/24", "dev", "zusb0"], check=True)
        with zoltsim.Simulator("--no-default-forwards", "--usb-tap", "zusb0", prefix=nsexec) as sim:
            deadline = time.time() + 30
            while zoltsim.usbhost_status(sim).get("configured") != "yes" and time.time() < deadline:
                time.sleep(0.05)
            r = subprocess.run([*nsexec, "iperf", "-c", "10.0.4.20", "-t", "5", "-y", "C"],
                               capture_output=True, text=True, timeout=120)
            lines = [l for l in r.stdout.splitlines() if l.strip()]
            return int(lines[-1].split(",")[-1]) if r.returncode == 0 and lines else None
    finally:
        subprocess.run(["ip", "netns", "delete", ns])


def instructions(mode, iterations):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, PROBE,
                            mode, str(iterations)], capture_output=True, text=True, timeout=600)
        m = re.search(r"Collected : (\d+)", r.stderr)
        size = int(r.stdout.strip() or 0)
        return (int(m.group(1)) if m else None), size


def main():
    print("USB link throughput (iperf 2, 5 s) beside the stack's loopback transfer")
    loop = lwip_loopback_rate()
    slirp = slirp_rate()
    tap = tap_rate()
    print("  %-34s %10s" % ("path", "Mbit/s"))
    for name, rate, goal in (("lwIP loopback (baseline)", loop, ""),
                             ("USB link, slirp forward", slirp, "goal >= 200"),
                             ("USB link, TAP in a namespace", tap, "")):
        print("  %-34s %10s  %s" % (name, "%.1f" % (rate / 1e6) if rate else "n/a", goal))
    for name, rate in (("slirp", slirp), ("TAP", tap)):
        if rate and loop:
            print("  ratio %s / lwIP loopback: %.3f" % (name, rate / loop))

    print("\nInstructions per NTB under callgrind (x86 proxy for the Cortex-M33)")
    for mode in ("unpack", "pack"):
        base, size = instructions(mode, 0)
        many, _ = instructions(mode, 200)
        if base is None or many is None:
            print("  %s: callgrind not available" % mode)
            continue
        per_ntb = (many - base) / 200
        for label, bps in (("480 Mbit/s", 480e6), ("12 Mbit/s", 12e6)):
            budget = CPU_HZ * size * 8 / bps
            goal = " (goal <= 25%)" if mode == "unpack" and bps == 480e6 else ""
            print("  %-6s %5d-byte NTB: %8.0f instructions; budget at %-10s %9.0f cycles "
                  "(%.1f%%)%s" % (mode, size, per_ntb, label + ":", budget,
                                  100 * per_ntb / budget, goal))


main()
