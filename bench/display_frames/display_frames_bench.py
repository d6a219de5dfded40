#!/usr/bin/python3
"""Instructions per display refresh conversion, counted by callgrind on this host (an x86 proxy
for the chip), as a share of the chip's budget of 160 MHz x 16 ms per refresh."""

import re
import subprocess
import sys

ROUNDS = 50
BUDGET = 160_000_000 * 16 // 1000  # cycles per 16 ms refresh


def instructions(probe, function):
    r = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         "--toggle-collect=" + function, probe, str(ROUNDS)],
        capture_output=True, text=True, check=True)
    m = re.search(r"Collected\s*:\s*(\d+)", r.stderr)
    if not m:
        sys.exit("no callgrind summary:\n" + r.stderr)
    return int(m.group(1)) / ROUNDS


def main():
    probe = sys.argv[1]
    try:
        subprocess.run(["valgrind", "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        print("valgrind is not installed: skipped")
        return
    print("%-34s %14s %12s %8s" % ("conversion (x86 proxy)", "instr/frame", "of budget", "goal"))
    for name, function, goal in (
            ("front frame encode (72x16 RGB)", "front_display_driver_encode*", "<= 3%"),
            ("back frame pack (160x80 L8)", "back_display_pack*", "")):
        n = instructions(probe, function)
        print("%-34s %14.0f %11.2f%% %8s" % (name, n, 100.0 * n / BUDGET, goal))


if __name__ == "__main__":
    main()
