"""The window's cost to an idle simulator: the CPU time of a simulator that does nothing, with
the window open under a headless X server, as a ratio of the same run without it (measured one
after the other in this run, each over the same idle stretch, best of a few rounds)."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "sim"))
import zoltsim  # noqa: E402

IDLE_S = 8
ROUNDS = 3


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu(x, window):
    options = ["--no-default-forwards"] + (["--window"] if window else [])
    with zoltsim.Simulator(*options, env=x.env if window else {"DISPLAY": None}) as sim:
        time.sleep(2)  # past the start's own work
        redraws = sim.ok("window").split("redraws=")[-1] if window else "-"
        start = cpu_seconds(sim.proc.pid)
        time.sleep(IDLE_S)
        used = cpu_seconds(sim.proc.pid) - start
        after = sim.ok("window").split("redraws=")[-1] if window else "-"
        return used, (redraws, after)


def main():
    try:
        x = zoltsim.Xvfb()
    except FileNotFoundError:
        print("window_idle: skipped, no Xvfb (Debian xvfb)")
        return 0
    try:
        without, with_window = [], []
        for _ in range(ROUNDS):
            without.append(idle_cpu(x, False)[0])
            used, redraws = idle_cpu(x, True)
            with_window.append(used)
        base, win = min(without), min(with_window)
        print("window_idle: idle simulator over %d s, CPU with the window / without: %.3f "
              "(goal <= 1.2; redraws while idle: %s -> %s)" % (IDLE_S, win / base if base else float("nan"),
                                                  redraws[0], redraws[1]))
    finally:
        x.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
