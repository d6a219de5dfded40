"""What a simulator costs while nothing happens, as CPU seconds of the whole process per wall
second (a share of one host core). Still: the mode switch at Off, both displays dark and nothing
drawn, no input; what is left is the front's scan, the GUI's 8 ms tick and the models' own
pacing. Idle: no input at the Status position, whose application animates the front (about ten
frames a second), so that figure includes the front's frame stream as well as its scan; and the
same while a label on the front changes four times a second. Then manual time over both idle
devices: simulated milliseconds per real second for one advance (ten minutes by default,
ZOLT_BENCH_ADVANCE_MS); every stop of the advance settles the device, and the GUI's tick makes
one every 8 ms. The busiest threads are named (top -H shows the same)."""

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


def advance_rate(switch, env):
    with zoltsim.Simulator("--no-default-forwards", "--manual-time", env=env,
                           switch=switch) as sim:
        sim.advance(2000)  # the start's own timers first
        start = time.monotonic()
        sim.ok("time", "advance", str(ADVANCE_MS), timeout=3600)
        return ADVANCE_MS / (time.monotonic() - start)


def main():
    env = {"DISPLAY": None, "WAYLAND_DISPLAY": None}
    with zoltsim.Simulator("--no-default-forwards", env=env, switch="off") as sim:
        still, still_top = measure(sim)
    with zoltsim.Simulator("--no-default-forwards", env=env, switch="status") as sim:
        idle, idle_top = measure(sim)
        label, label_top = measure(sim, lambda n: sim.ok("gui", "label", "front", "N%d" % n))
    print("sim_idle: still simulator (Off, nothing drawn), CPU s per wall s: %.3f (%.1f%% of one "
          "core; goal <= 1%%); busiest: %s" % (still, still * 100, still_top or "-"))
    print("sim_idle: idle simulator (Status), CPU s per wall s: %.3f (%.1f%% of one core; "
          "goal <= 3%%); busiest: %s" % (idle, idle * 100, idle_top or "-"))
    print("sim_idle: changing front label, CPU s per wall s: %.3f (%.1f%% of one core); "
          "busiest: %s" % (label, label * 100, label_top or "-"))
    goals = {"off": 1000000, "status": 300000}
    for switch in ("off", "status"):
        print("sim_idle: manual time over an idle device (%s): %.0f simulated ms per real s "
              "(goal >= %d; one advance of %d ms)"
              % (switch, advance_rate(switch, env), goals[switch], ADVANCE_MS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
