"""What a simulator costs while nothing happens, as CPU seconds of the whole process per wall
second (a share of one host core): idle, and while the front display shows a label that changes
four times a second. Idle means no input at the Status position; its application still animates
the front (about ten frames a second), and so does the one under a label, as LVGL redraws what
it covers, so both figures include the front's frame stream as well as its scan. Then manual time over the idle device: simulated milliseconds per real
second for one advance (ten minutes by default, ZOLT_BENCH_ADVANCE_MS): an idle device still
wakes every few ticks, so an hour would take minutes. The busiest threads are named (top -H
shows the same)."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "sim"))
import zoltsim  # noqa: E402

MEASURE_S = float(os.environ.get("ZOLT_BENCH_IDLE_S", "20"))
ADVANCE_MS = int(os.environ.get("ZOLT_BENCH_ADVANCE_MS", "600000"))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def threads(pid):
    """CPU seconds per thread name (threads of one name summed)."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "comm")) as f:
                name = f.read().strip()
            out[name] = out.get(name, 0.0) + cpu_of(os.path.join(base, tid, "stat"))
        except OSError:
            pass
    return out


def measure(sim, during=None):
    time.sleep(3)  # past the start's own work
    before_threads = threads(sim.proc.pid)
    start_cpu, start_wall = cpu_of("/proc/%d/stat" % sim.proc.pid), time.monotonic()
    n = 0
    while time.monotonic() - start_wall < MEASURE_S:
        if during:
            during(n)
            n += 1
            time.sleep(0.25)
        else:
            time.sleep(0.5)
    used = cpu_of("/proc/%d/stat" % sim.proc.pid) - start_cpu
    wall = time.monotonic() - start_wall
    after = threads(sim.proc.pid)
    per = sorted(((after[k] - before_threads.get(k, 0.0)) / wall, k) for k in after)
    top = ", ".join("%s %.1f%%" % (k, share * 100) for share, k in reversed(per[-6:]) if share)
    return used / wall, top


def main():
    env = {"DISPLAY": None, "WAYLAND_DISPLAY": None}
    with zoltsim.Simulator("--no-default-forwards", env=env, switch="status") as sim:
        idle, idle_top = measure(sim)
        label, label_top = measure(sim, lambda n: sim.ok("gui", "label", "front", "N%d" % n))
    print("sim_idle: idle simulator, CPU s per wall s: %.3f (%.1f%% of one core); busiest: %s"
          % (idle, idle * 100, idle_top or "-"))
    print("sim_idle: changing front label, CPU s per wall s: %.3f (%.1f%% of one core); "
          "busiest: %s" % (label, label * 100, label_top or "-"))
    with zoltsim.Simulator("--no-default-forwards", "--manual-time", env=env,
                           switch="status") as sim:
        sim.advance(2000)  # the start's own timers first
        start = time.monotonic()
        sim.ok("time", "advance", str(ADVANCE_MS), timeout=3600)
        took = time.monotonic() - start
    print("sim_idle: manual time over an idle device: %.0f simulated ms per real s "
          "(one advance of %d ms)" % (ADVANCE_MS / took, ADVANCE_MS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
