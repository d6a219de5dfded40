#!/usr/bin/python3
"""Instructions of the focus timer engine's 1-second tick, counted by callgrind on this host (an
x86 proxy for the chip), as a share of the chip's 160 MHz x 1 s."""

import re
import subprocess
import sys

ROUNDS = 1000
BUDGET = 160_000_000  # cycles per second


def instructions(probe, function, rounds):
    r = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         "--toggle-collect=" + function, probe, str(rounds)],
        capture_output=True, text=True, check=True, timeout=600)
    m = re.search(r"Collected\s*:\s*(\d+)", r.stderr)
    if not m:
        sys.exit("no callgrind summary:\n" + r.stderr)
    return int(m.group(1))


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
