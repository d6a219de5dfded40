#!/usr/bin/python3
"""Instructions of the focus timer engine's 1-second tick, counted by callgrind on this host (an
x86 proxy for the chip), as a share of the chip's 160 MHz x 1 s."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from callgrind import callgrind_instructions  # noqa: E402

ROUNDS = 1000
BUDGET = 160_000_000  # cycles per second


def instructions(probe, function, rounds):
    return callgrind_instructions([probe, str(rounds)], [function], timeout=600)


def main():
    probe = sys.argv[1]
    try:
        subprocess.run(["valgrind", "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        print("valgrind is not installed: skipped")
        return
    n = instructions(probe, "zolt_timer_callback", ROUNDS) / ROUNDS
    print("%-44s %14s %14s" % ("focus timer (x86 proxy)", "instr/tick", "of 160 MHz x 1 s"))
    print("%-44s %14.0f %13.5f%%" % ("engine tick, callback posting one message", n,
                                      100.0 * n / BUDGET))


if __name__ == "__main__":
    main()
