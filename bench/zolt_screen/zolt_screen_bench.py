#!/usr/bin/python3
"""Instructions per 16 ms frame of the focus timer's running-interval screen, counted by
callgrind on this host (an x86 proxy for the chip), as a share of the chip's budget of
160 MHz x 16 ms: the rendering of both displays, and the whole LVGL timer pass with the players'
frame steps. Two runs of different lengths; their difference leaves out the start-up."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from callgrind import callgrind_instructions  # noqa: E402

SHORT, LONG = 40, 160
BUDGET = 160_000_000 * 16 // 1000  # cycles per 16 ms frame


def instructions(probe, assets, functions, frames):
    return callgrind_instructions([probe, str(frames), assets], functions)


def main():
    probe, assets = sys.argv[1], sys.argv[2]
    try:
        subprocess.run(["valgrind", "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        print("valgrind is not installed: skipped")
        return
    print("%-46s %14s %12s %8s" % ("running-interval screen (x86 proxy)", "instr/frame",
                                      "of budget", "goal"))
    # The displays render in a job of their own, outside the timer pass that starts it.
    for name, functions, goal in (("rendering, both displays", ["render_job*"], "<= 5%"),
                                  ("LVGL timer pass, players' steps included",
                                   ["lv_timer_handler", "render_job*"], "<= 6%")):
        n = (instructions(probe, assets, functions, LONG) -
             instructions(probe, assets, functions, SHORT)) / (LONG - SHORT)
        print("%-46s %14.0f %11.2f%% %8s" % (name, n, 100.0 * n / BUDGET, goal))


if __name__ == "__main__":
    main()
