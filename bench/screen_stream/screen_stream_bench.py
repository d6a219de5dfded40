"""Screen streaming's cost on the host: the simulator's CPU time over a stretch of streaming to
1 and to 4 WebSocket clients, minus an idle stretch of the same length measured in the same
run, per frame delivered to a client. Reported as a share of the frame period (100 ms) and as
the ratio of the 4-client to the 1-client cost per client and frame; an x86 host proxy, not a
figure of the chip."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "sim"))
import zoltsim  # noqa: E402
from api_peers import OP_BINARY, RawWebSocket  # noqa: E402

STRETCH_S = 10
FRAME_PERIOD_S = 0.1


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(sim, port, clients):
    """CPU seconds over the stretch and frames the clients received."""
    sockets = [RawWebSocket(port, "/api/screen/ws") for _ in range(clients)]
    try:
        for i, ws in enumerate(sockets):
            ws.send(1, '{"display":%d}' % (i % 2))
            ws.text()
            ws.start_reader()
        time.sleep(1)
        counts = [ws.binary_count() for ws in sockets]
        start = cpu_seconds(sim.proc.pid)
        time.sleep(STRETCH_S)
        used = cpu_seconds(sim.proc.pid) - start
        frames = sum(ws.binary_count() - n for ws, n in zip(sockets, counts))
        return used, frames
    finally:
        for ws in sockets:
            ws.close()


def main():
    with zoltsim.Simulator("--no-default-forwards", "--forward", "0:80", switch="status") as sim:
        port = zoltsim.usb_forward_port(sim, 80)
        time.sleep(3)  # past the start's own work
        start = cpu_seconds(sim.proc.pid)
        time.sleep(STRETCH_S)
        idle = cpu_seconds(sim.proc.pid) - start
        per_frame = {}
        for clients in (1, 4):
            used, frames = measure(sim, port, clients)
            per_frame[clients] = max(used - idle, 0.0) / frames if frames else float("nan")
            print("screen_stream: %d client(s): %d frames in %d s, extra CPU per client frame / frame "
                  "period: %.4f" % (clients, frames, STRETCH_S, per_frame[clients] / FRAME_PERIOD_S))
            time.sleep(2)
        if per_frame[1]:
            print("screen_stream: CPU per client frame, 4 clients / 1 client: %.3f"
                  % (per_frame[4] / per_frame[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
