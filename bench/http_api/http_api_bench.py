"""HTTP bench: requests per second of GET /api/version through the USB link (the simulator's
slirp forward to the device's web server) beside the same server library on the host's
sockets, measured in one run with one keep-alive client and with eight, and their ratios."""

import os
import re
import subprocess
import sys

SIM, LOAD, HOST_SERVER = sys.argv[1:4]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "sim"))
os.environ["ZOLT_SIM"] = SIM
import zoltsim  # noqa: E402

SECONDS = 3
GOAL = 0.5


def rate(port, clients):
    r = subprocess.run([LOAD, str(port), str(clients), str(SECONDS)], capture_output=True,
                       text=True, timeout=120)
    m = re.search(r"requests (\d+) seconds ([\d.]+)", r.stdout)
    if r.returncode != 0 or not m:
        print("  load with %d clients on port %d failed: %s" % (clients, port, r.stderr.strip()))
        return None
    return int(m.group(1)) / float(m.group(2))


def host_rates():
    server = subprocess.Popen([HOST_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        return {n: rate(port, n) for n in (1, 8)}
    finally:
        server.terminate()
        server.wait(timeout=10)


def device_rates():
    with zoltsim.Simulator("--no-default-forwards", "--forward", "0:80") as sim:
        port = zoltsim.usb_forward_port(sim, 80)
        try:
            zoltsim.wait_api(sim, port)
        except (AssertionError, OSError) as e:
            print("  the device's web server did not answer: %s" % e)
            return {1: None, 8: None}
        return {n: rate(port, n) for n in (1, 8)}


def main():
    host = host_rates()
    device = device_rates()
    print("HTTP GET /api/version, requests per second (%d s each)" % SECONDS)
    print("  %-10s %14s %14s %8s %8s" % ("clients", "USB link", "host sockets", "ratio", "goal"))
    for n in (1, 8):
        d, h = device[n], host[n]
        ratio = "%.3f" % (d / h) if d and h else "n/a"
        print("  %-10s %14s %14s %8s %8s" % (
            "%d keep-alive" % n, "%.0f" % d if d else "n/a", "%.0f" % h if h else "n/a", ratio,
            ">= %.1f" % GOAL))


main()
