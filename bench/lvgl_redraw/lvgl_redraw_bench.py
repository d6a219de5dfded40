#!/usr/bin/python3
"""Full redraws of a typical front and back screen: the Google Benchmark times against a frame
clear, then the instructions of one redraw counted by callgrind on this host (an x86 proxy for
the chip) as a share of the chip's budget of 160 MHz x 16 ms. Two runs of different lengths;
their difference leaves out the start-up."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from callgrind import callgrind_instructions  # noqa: E402

SHORT, LONG = 10, 60
BUDGET = 160_000_000 * 16 // 1000  # cycles per 16 ms frame


def instructions(binary, screen, redraws):
    return callgrind_instructions([binary, "--once", screen, str(redraws)], ["render_job*"])


def main():
    binary = sys.argv[1]
    status = subprocess.run([binary, *sys.argv[2:]]).returncode
    try:
        subprocess.run(["valgrind", "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        print("valgrind is not installed: budget shares skipped")
        return status
    print("%-34s %14s %12s %8s" % ("full redraw (x86 proxy)", "instr/redraw", "of budget", "goal"))
    for name, screen, goal in (("back display (160x80 L8)", "back", "<= 10%"),
                               ("front display (72x16 RGB)", "front", "")):
        n = (instructions(binary, screen, LONG) - instructions(binary, screen, SHORT)) / (LONG - SHORT)
        print("%-34s %14.0f %11.2f%% %8s" % (name, n, 100.0 * n / BUDGET, goal))
    return status


if __name__ == "__main__":
    sys.exit(main())
