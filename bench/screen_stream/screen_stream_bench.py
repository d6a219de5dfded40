"""Screen streaming's cost on the host: the simulator's CPU time over a stretch of streaming to
1 and to 4 WebSocket clients, minus an idle stretch of the same length measured in the same
run, per frame delivered to a client. Reported as a share of the frame period (100 ms) and as
the ratio of the 4-client to the 1-client cost per client and frame; an x86 host proxy, not a
figure of the chip.

Then the instructions of one streamed frame (capture under the lock, 4-bit conversion, RLE,
the wake-up, WebSocket framing and the send through the TCP/IP stack), counted by callgrind on
this host in a probe built from the firmware's libraries, on the frames the simulator showed,
as a share of the chip's budget of 160 MHz x 100 ms per frame. Also an x86 proxy: it says
whether the work is of the right size, not what the chip will measure. Two runs of different
lengths; their difference leaves out the start-up."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "sim"))
import zoltsim  # noqa: E402
from api_peers import OP_BINARY, RawWebSocket  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from callgrind import callgrind_instructions  # noqa: E402

STRETCH_S = 10
FRAME_PERIOD_S = 0.1
SHORT, LONG = 20, 100
BUDGET = 160_000_000 * 100 // 1000  # cycles per 100 ms frame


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


def instructions(probe, display, frames, back, front):
    return callgrind_instructions([probe, str(frames), display, back, front],
                                  ["screen_stream_frame"])


def frame_instructions(sim):
    """Callgrind's count per streamed frame of each display, on the frames `sim` shows now."""
    probe = os.environ.get("ZOLT_STREAM_PROBE")
    try:
        subprocess.run(["valgrind", "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        print("screen_stream: valgrind is not installed: callgrind figure skipped")
        return
    if not probe:
        print("screen_stream: no probe (ZOLT_STREAM_PROBE): callgrind figure skipped")
        return
    with tempfile.TemporaryDirectory() as folder:
        back = os.path.join(folder, "back.l8")
        front = os.path.join(folder, "front.rgb")
        # The back capture holds the 4-bit levels as multiples of 17: the same high nibbles as
        # the frame buffer's 8-bit grey.
        with open(back, "wb") as f:
            f.write(sim.capture("back").convert("L").tobytes())
        with open(front, "wb") as f:
            f.write(sim.capture("front", "--raw").convert("RGB").tobytes())
        print("%-52s %14s %12s" % ("streamed frame (x86 proxy)", "instr/frame", "of budget"))
        for display in ("front", "back"):
            n = (instructions(probe, display, LONG, back, front) -
                 instructions(probe, display, SHORT, back, front)) / (LONG - SHORT)
            print("%-52s %14.0f %11.2f%%" % (
                "%s: capture, %sRLE, framing, send" % (display, "4-bit, " if display == "back" else ""),
                n, 100.0 * n / BUDGET))


def main():
    with zoltsim.Simulator("--no-default-forwards", "--forward", "0:80", switch="status") as sim:
        port = zoltsim.usb_forward_port(sim, 80)
        zoltsim.wait_api(sim, port)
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
        frame_instructions(sim)
    return 0


if __name__ == "__main__":
    sys.exit(main())
