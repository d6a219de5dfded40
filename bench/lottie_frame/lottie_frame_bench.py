#!/usr/bin/python3
"""Instructions of one wave.json frame (render and copy), counted by callgrind on this host over
every thread, as a share of the chip's budget of 160 MHz x 33 ms per frame at 30 fps. An x86
proxy rendered by rlottie, not by ThorVG: it says whether the work is of the right size, not
what the chip will measure."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from callgrind import callgrind_instructions  # noqa: E402

ROUNDS = 30
BUDGET = 160_000_000 * 33 // 1000  # cycles per 33 ms frame


def instructions(probe, path, rounds):
    return callgrind_instructions([probe, path, str(rounds)], timeout=None)


def main():
    probe, path = sys.argv[1], sys.argv[2]
    try:
        subprocess.run(["valgrind", "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        print("valgrind is not installed: skipped")
        return
    # Loading and start-up cancel out: the difference of two runs is the frames alone.
    n = (instructions(probe, path, ROUNDS) - instructions(probe, path, 0)) / ROUNDS
    print("%-44s %14s %12s" % ("Lottie frame (x86 proxy, rlottie)", "instr/frame", "of budget"))
    print("%-44s %14.0f %11.2f%%" % ("wave.json 72x16 render + copy", n, 100.0 * n / BUDGET))


if __name__ == "__main__":
    main()
