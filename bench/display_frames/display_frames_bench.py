#!/usr/bin/python3
"""Instructions per display refresh conversion, counted by callgrind on this host (an x86 proxy
for the chip), as a share of the chip's budget of 160 MHz x 16 ms per refresh."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from callgrind import callgrind_instructions  # noqa: E402

ROUNDS = 50
BUDGET = 160_000_000 * 16 // 1000  # cycles per 16 ms refresh


def instructions(probe, function):
    return callgrind_instructions([probe, str(ROUNDS)], [function], timeout=None) / ROUNDS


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
