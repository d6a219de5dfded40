"""Manual time over the running device (long advances keep the co-processor link) and the log
port's taps (--log-file, --log-pty)."""

import os
import re
import select
import tempfile
import threading
import time
import unittest

from zoltsim import Simulator, limit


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
