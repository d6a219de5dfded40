"""The simulator as a user meets it: start, the control interface, stopping."""

import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

SIM = os.environ.get("ZOLT_SIM", "zolt-sim")


def ctl(data, *words):
    r = subprocess.run([SIM, "--ctl", "--data", data, *words], capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout.strip(), r.stderr.strip()


def png_pixels(path):
    """The filtered scanlines of a PNG, decoded with zlib alone (enough to tell blank from not)."""
    import struct
    import zlib
    data = open(path, "rb").read()
    pos, idat = 8, b""
    while pos < len(data):
        (size,) = struct.unpack(">I", data[pos:pos + 4])
        if data[pos + 4:pos + 8] == b"IDAT":
            idat += data[pos + 8:pos + 8 + size]
        pos += 12 + size
    return zlib.decompress(idat)


class Simulator:
    def __init__(self, *options, data=None):
        self.tmp = None if data else tempfile.TemporaryDirectory()
        self.data = data or self.tmp.name
        self.proc = subprocess.Popen([SIM, "--data", self.data, *options], stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            self._wait_started()
        except BaseException:
            # A start that fails still stops the process (it would keep the test's pipes open).
            self.close()
            raise

    def _wait_started(self):
        # A new device resets itself once during its first bring-up: wait for the firmware to
        # have started for good, not only for the control socket.
        deadline = time.time() + 60
        while time.time() < deadline:
            if any("Startup complete" in line for line in self.lines) and ctl(self.data, "time")[0] == 0:
                return
            if self.proc.poll() is not None:
                raise AssertionError("simulator ended: " + self.stderr())
            time.sleep(0.05)
        raise AssertionError("simulator did not start: " + self.stderr())

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def stderr(self):
        return "".join(self.lines)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        if self.tmp:
            self.tmp.cleanup()


class SimulatorTest(unittest.TestCase):
    def test_manual_time_moves_only_when_told(self):
        sim = Simulator("--manual-time")
        try:
            self.assertEqual(ctl(sim.data, "time")[:2], (0, "OK 0"))
            time.sleep(0.2)
            self.assertEqual(ctl(sim.data, "time")[:2], (0, "OK 0"))
            self.assertEqual(ctl(sim.data, "time", "advance", "250")[:2], (0, "OK 250"))
            self.assertEqual(ctl(sim.data, "time")[:2], (0, "OK 250"))
        finally:
            sim.close()

    def test_bad_commands_answer_err_and_fail(self):
        sim = Simulator("--manual-time")
        try:
            for words in (["bogus"], ["time", "advance", "-3"], ["time", "advance", "x"], ["time", "back"]):
                rc, out, _ = ctl(sim.data, *words)
                self.assertEqual(rc, 1, words)
                self.assertTrue(out.startswith("ERR "), out)
        finally:
            sim.close()

    def test_scaled_time_runs_faster(self):
        sim = Simulator("--speed", "20")
        try:
            t0 = int(ctl(sim.data, "time")[1].split()[1])
            time.sleep(0.5)
            t1 = int(ctl(sim.data, "time")[1].split()[1])
            self.assertGreater(t1 - t0, 5000)
            rc, out, _ = ctl(sim.data, "time", "advance", "10")
            self.assertEqual(rc, 1)
        finally:
            sim.close()

    def test_quit_and_ctrl_c_stop_cleanly(self):
        sim = Simulator("--manual-time")
        try:
            self.assertEqual(ctl(sim.data, "quit")[:2], (0, "OK bye"))
            self.assertEqual(sim.proc.wait(timeout=10), 0)
            rc, _, err = ctl(sim.data, "time")
            self.assertEqual(rc, 1)
            self.assertIn("no simulator answers", err)
        finally:
            sim.close()
        sim = Simulator()
        try:
            sim.proc.send_signal(signal.SIGINT)
            self.assertEqual(sim.proc.wait(timeout=10), 0)
            sim.reader.join(timeout=5)
            self.assertIn("stopped", sim.stderr())
            self.assertFalse(os.path.exists(os.path.join(sim.data, "control.sock")))
        finally:
            sim.close()

    def test_second_simulator_on_the_same_data_is_refused(self):
        sim = Simulator("--manual-time")
        try:
            r = subprocess.run([SIM, "--data", sim.data], capture_output=True, text=True, timeout=30)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("already runs", r.stderr)
            self.assertEqual(ctl(sim.data, "time")[0], 0)
        finally:
            sim.close()

    def test_new_medium_gets_the_assets_and_keeps_changes_until_reset(self):
        sim = Simulator("--manual-time")
        try:
            ext = os.path.join(sim.data, "ext")
            self.assertTrue(os.path.isdir(os.path.join(ext, "apps_assets")))
            self.assertTrue(os.path.isdir(os.path.join(sim.data, "bkp")))
            some = None
            for root, _, files in os.walk(os.path.join(ext, "apps_assets")):
                if files:
                    some = os.path.join(root, files[0])
                    break
            self.assertIsNotNone(some)
            ctl(sim.data, "quit")
            sim.proc.wait(timeout=10)
            os.remove(some)
            for options, present in ((["--manual-time"], False), (["--manual-time", "--reset-assets"], True)):
                proc = subprocess.Popen([SIM, "--data", sim.data, *options], stderr=subprocess.DEVNULL)
                try:
                    # Until the new process has bound its control socket.
                    deadline = time.time() + 20
                    while ctl(sim.data, "time")[0] != 0 and time.time() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(os.path.exists(some), present, options)
                    ctl(sim.data, "quit")
                    proc.wait(timeout=10)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
        finally:
            sim.close()

    def wait_for_line(self, sim, text, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(text in line for line in sim.lines):
                return
            time.sleep(0.05)
        self.fail("no line %r in:\n%s" % (text, sim.stderr()))

    def test_both_volumes_mount_from_the_card_of_a_new_and_of_a_used_medium(self):
        sim = Simulator()
        try:
            self.wait_for_line(sim, "Backup ok, external ok")
            image = os.path.join(sim.data, "sd_card.img")
            self.assertTrue(os.path.exists(image))
            with open(image, "rb") as f:
                self.assertEqual(f.read(512)[510:], b"\x55\xaa")  # partitioned once, when new
            ctl(sim.data, "quit")
            sim.proc.wait(timeout=10)
            again = subprocess.Popen([SIM, "--data", sim.data], stderr=subprocess.PIPE, text=True)
            try:
                out = []
                deadline = time.time() + 20
                while time.time() < deadline and not any("Backup ok, external ok" in l for l in out):
                    out.append(again.stderr.readline())
                self.assertTrue(any("Backup ok, external ok" in l for l in out), "".join(out))
            finally:
                again.kill()
                again.wait()
        finally:
            sim.close()

    def test_labels_placed_through_the_gui_light_both_displays(self):
        sim = Simulator()
        try:
            # Each start of the desktop covers the front display with its overlay for 300 ms
            # and the fade. The switch's first report after the link's sync starts one more
            # round, so the test moves the switch itself once the link is up and waits for that
            # round's start (or, without an application to show the error, its end) before it
            # looks at the labels.
            deadline = time.time() + 20
            while not any("co-processor link synchronised" in line for line in sim.lines):
                self.assertLess(time.time(), deadline, "the co-processor link did not come up")
                time.sleep(0.05)
            mark = len(sim.lines)
            position = ctl(sim.data, "switch")[1].split()[-1]
            self.assertEqual(ctl(sim.data, "switch", position)[0], 0)
            while not any("Cannot show the start error" in line or
                          "[Loader] \x1b[0mStarting " in line for line in sim.lines[mark:]):
                self.assertLess(time.time(), deadline, "the desktop did not go idle")
                time.sleep(0.05)
            deadline = time.time() + 20  # the GUI comes up after the display services
            while ctl(sim.data, "gui", "label", "front", "ZOLT")[:2] != (0, "OK placed"):
                self.assertLess(time.time(), deadline, "the GUI did not come up")
                time.sleep(0.1)
            self.assertEqual(ctl(sim.data, "gui", "label", "back", "Hello")[:2], (0, "OK placed"))
            pictures = tempfile.mkdtemp()
            for words in (["front", "--raw"], ["back"]):
                # Captures go outside the data folder (the simulator refuses to write there).
                picture = os.path.join(pictures, words[0] + ".png")
                values = set()
                deadline = time.time() + 20
                while time.time() < deadline and len(values) < 2:
                    self.assertEqual(ctl(sim.data, "capture", *words, picture)[0], 0)
                    values = set(png_pixels(picture))
                    time.sleep(0.1)
                self.assertGreater(len(values), 1, "the %s display stayed dark" % words[0])
            self.assertEqual(ctl(sim.data, "gui", "label", "left", "x")[0], 1)
            self.assertEqual(ctl(sim.data, "gui", "clear")[:2], (0, "OK cleared"))
        finally:
            sim.close()

    def test_a_new_chip_restarts_once_and_says_why(self):
        reason = "zolt-sim: option bytes changed, the chip restarts to load them (a new chip: " \
                 "the PA15 pull-up is turned off once)"
        sim = Simulator("--manual-time")
        try:
            lines = list(sim.lines)
            said = [i for i, line in enumerate(lines) if reason in line]
            resets = [i for i, line in enumerate(lines) if "system reset" in line]
            self.assertEqual(len(said), 1, sim.stderr())
            self.assertEqual(len(resets), 1, sim.stderr())
            self.assertLess(said[0], resets[0])
            self.assertEqual(ctl(sim.data, "quit")[:2], (0, "OK bye"))
            self.assertEqual(sim.proc.wait(timeout=30), 0)
            sim.reader.join(timeout=5)
            # The chip keeps its option bytes: the next start does not restart.
            second = Simulator("--manual-time", data=sim.data)
            try:
                self.assertNotIn("option bytes changed", second.stderr())
                self.assertNotIn("system reset", second.stderr())
            finally:
                second.close()
        finally:
            sim.close()

    def test_option_errors(self):
        for args in (["--speed", "0"], ["--speed", "2", "--manual-time"], ["--bogus"], ["--ctl"]):
            r = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("usage", r.stderr)


if __name__ == "__main__":
    unittest.main()
