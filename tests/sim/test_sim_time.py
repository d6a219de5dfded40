"""Manual time over the running device (long advances keep the co-processor link) and the log
port's taps (--log-file, --log-pty)."""

import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from zoltsim import Simulator, limit, log_tick


def link_counts(sim):
    """The link's counters as a dict ("syncs", "resets", "rx", "tx", ...)."""
    words = sim.ok("link").split()
    return {words[i]: int(words[i + 1]) for i in range(len(words) - 1)
            if words[i + 1].isdigit()}


class ManualTimeTest(unittest.TestCase):
    def test_one_long_advance_keeps_the_link(self):
        # At Apps the screen comes to rest: the link's own traffic is all the wire carries. At
        # Status the front animates for good, and its display transfers share the DMA engine
        # with the link's frames.
        for switch in ("apps", "status"):
            with self.subTest(switch=switch):
                self.long_advance_keeps_the_link(switch)

    def long_advance_keeps_the_link(self, switch):
        with Simulator("--manual-time", "--no-default-forwards", switch=switch) as sim:
            sim.advance(3000)
            before = link_counts(sim)
            tick = int(sim.ok("time").split()[-1])
            # Ten minutes in one step: the device's link timeouts run on the tick, the wire in
            # real time; the step must wait for the wire, never outrun it.
            mark = sim.mark()
            reached = int(sim.ok("time", "advance", "600000", timeout=600).split()[-1])
            self.assertEqual(reached, tick + 600000)
            sim.advance(1000)
            log = "".join(sim.lines[mark:])
            self.assertNotIn("Other side has died", log)
            after = link_counts(sim)
            self.assertEqual(after["syncs"], before["syncs"], log[-2000:])
            self.assertEqual(after["resets"], before["resets"])
            # The link carried frames during the step and still does: an input record reaches
            # the device.
            self.assertGreater(after["tx"], before["tx"])
            sim.ok("key", "ok", "short")
            sim.advance(500)
            self.assertGreater(link_counts(sim)["tx"], after["tx"])


STARTING_ZOLT = "[Loader] \x1b[0mStarting Zolt"
ZOLT_TIMER = "[ZoltTimer] \x1b[0m"


class ManualBootTest(unittest.TestCase):
    """Under manual time the device does within an advance of N ms the work a real one does in
    N ms, however the advance is split: the first application starts at the same tick."""

    @classmethod
    def setUpClass(cls):
        # A new device resets once on its first start: every run below starts over a copy of a
        # folder past that.
        cls.folder = tempfile.TemporaryDirectory()
        cls.seed = os.path.join(cls.folder.name, "seed")
        os.mkdir(cls.seed)
        with Simulator("--no-default-forwards", data=cls.seed):
            pass

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def fresh_data(self, name):
        # The card image is a sparse file of some 8 GB: copied as such, or each copy would
        # write all of it.
        data = os.path.join(self.folder.name, name)
        shutil.copytree(self.seed, data, ignore=shutil.ignore_patterns("control.sock"),
                        copy_function=lambda src, dst: subprocess.run(
                            ["cp", "--sparse=always", "--preserve=mode,timestamps", src, dst],
                            check=True))
        return data

    def test_the_first_application_starts_at_the_same_tick_whatever_the_steps(self):
        with Simulator("--no-default-forwards", data=self.fresh_data("real")) as sim:
            real = log_tick(sim.wait_line(STARTING_ZOLT))
        ticks = {}
        for step, count in ((1000, 1), (100, 10), (10, 100)):
            with self.subTest(step=step):
                with Simulator("--manual-time", "--no-default-forwards",
                               data=self.fresh_data("manual%d" % step)) as sim:
                    for _ in range(count):
                        sim.ok("time", "advance", str(step))
                    ticks[step] = log_tick(sim.wait_line(STARTING_ZOLT, timeout=5))
                    # The real run's ticks also hold the host's own work before the display's
                    # start (storage, certificates), which manual time does not count: manual
                    # time may come sooner, never later.
                    self.assertLessEqual(ticks[step], min(real + 100, 500), (ticks, real))
                    # The co-processor's first report names the position the switch stood at
                    # all along: the application it started for stays (no second start).
                    starts = [l for l in sim.lines if STARTING_ZOLT in l]
                    self.assertEqual(len(starts), 1, starts)
                    # The documented way to start the focus timer: its key is not lost.
                    mark = sim.mark()
                    sim.ok("switch", "zolt")
                    sim.ok("key", "ok", "short")
                    sim.ok("time", "advance", "3000")
                    started = sim.wait_line(ZOLT_TIMER + "Started", timeout=5, start=mark)
                    self.assertGreater(log_tick(started), ticks[step])
        self.assertLessEqual(max(ticks.values()) - min(ticks.values()), 1, ticks)


class LogPortTest(unittest.TestCase):
    def test_the_log_reaches_a_file_and_a_pseudo_terminal(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        log_file = os.path.join(folder.name, "device.log")
        data = os.path.join(folder.name, "data")
        os.mkdir(data)
        # A new device resets once on its first start (a new process, a new pseudo-terminal):
        # the run under test starts over a folder past that.
        with Simulator("--no-default-forwards", data=data, switch="status"):
            pass
        with Simulator("--no-default-forwards", "--log-pty", "--log-file", log_file,
                       data=data, wait_started=False) as sim:
            line = sim.wait_line("log port on ")
            pty = re.search(r"log port on (\S+)", line).group(1)
            received = bytearray()
            stop = threading.Event()
            fd = os.open(pty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)

            def read():
                while not stop.is_set():
                    ready, _, _ = select.select([fd], [], [], 0.1)
                    if ready:
                        try:
                            received.extend(os.read(fd, 65536))
                        except BlockingIOError:
                            pass

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            try:
                sim.wait_started()
                deadline = time.time() + limit(30)
                while b"Startup complete" not in received and time.time() < deadline:
                    time.sleep(0.05)
            finally:
                stop.set()
                reader.join(timeout=5)
                os.close(fd)
            self.assertIn(b"Startup complete", bytes(received))
            deadline = time.time() + limit(30)
            while time.time() < deadline:
                with open(log_file, "rb") as f:
                    if b"Startup complete" in f.read():
                        break
                time.sleep(0.05)
            with open(log_file, "rb") as f:
                self.assertIn(b"Startup complete", f.read())

    def test_a_log_file_that_cannot_be_opened_is_refused(self):
        with Simulator("--log-file", "/nonexistent/dir/log.txt", wait_started=False) as sim:
            self.assertEqual(sim.wait_exit(), 1)
            self.assertIn("cannot open log file /nonexistent/dir/log.txt", sim.stderr())


if __name__ == "__main__":
    unittest.main()
