"""The control interface's rules, from outside: what a row may write, long and ending commands,
and answers that mean what they say."""

import hashlib
import os
import socket
import subprocess
import tempfile
import time
import unittest

from zoltsim import SIM, Simulator, ctl

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def file_digest(path):
    """SHA-256 of a file read in pieces (the card image is gigabytes, mostly holes)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


class OutputFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--manual-time")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_refused_targets_stay_as_they_were(self):
        out = tempfile.mkdtemp(dir=self.sim.tmpdir())
        text_file = os.path.join(out, "notes.txt")
        with open(text_file, "wb") as f:
            f.write(b"keep me")
        link = os.path.join(out, "link.png")
        os.symlink(text_file, link)
        card = os.path.join(self.sim.data, "sd_card.img")
        sock = os.path.join(self.sim.data, "control.sock")
        cases = [
            ("the card image", ["back", card], card, "data folder"),
            ("the control socket", ["front", sock], sock, "data folder"),
            ("a new file in the data folder", ["back", os.path.join(self.sim.data, "x.png")],
             None, "data folder"),
            ("a path into the data folder by way of ..",
             ["front", os.path.join(out, "..", os.path.relpath(self.sim.data, os.path.dirname(out)),
                                    "chip", "y.png")], None, "data folder"),
            ("a file that is not a PNG", ["front", "--raw", text_file], text_file, "not a PNG"),
            ("a link", ["back", link], text_file, "not a PNG"),
            ("a folder", ["back", out], None, "not a PNG"),
            ("a missing folder", ["back", os.path.join(out, "none", "a.png")], None, "no such folder"),
        ]
        for name, words, kept, reason in cases:
            before = None
            if kept and os.path.isfile(kept):
                before = file_digest(kept)
            rc, answer, _ = self.sim.ctl("capture", *words)
            self.assertEqual(rc, 1, name)
            self.assertTrue(answer.startswith("ERR") and reason in answer, (name, answer))
            if before is not None:
                self.assertEqual(file_digest(kept), before, name)
        self.assertTrue(os.path.islink(link))
        self.assertFalse(os.path.exists(os.path.join(self.sim.data, "x.png")))
        # The socket still answers and the card still holds its image.
        self.assertEqual(self.sim.ctl("time")[0], 0)
        self.assertGreater(os.path.getsize(card), 1 << 20)
        # Nothing half-written is left beside the refused or written files.
        self.assertEqual(sorted(os.listdir(out)), ["link.png", "notes.txt"])

    def test_a_png_is_replaced_whole_and_relative_paths_mean_the_callers_folder(self):
        out = tempfile.mkdtemp(dir=self.sim.tmpdir())
        old = os.path.join(out, "old.png")
        with open(old, "wb") as f:
            f.write(PNG_SIGNATURE + b"stale")
        self.sim.ok("capture", "back", old)
        r = subprocess.run([SIM, "--ctl", "--data", self.sim.data, "capture", "front", "rel.png"],
                           cwd=out, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(), "OK " + os.path.join(os.path.realpath(out), "rel.png"))
        for name in ("old.png", "rel.png"):
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(PNG_SIGNATURE), name)
            self.assertNotIn(b"stale", data)
        self.assertEqual(sorted(os.listdir(out)), ["old.png", "rel.png"])
        self.assertEqual(self.sim.capture("back").size, (160, 80))


class Answers(unittest.TestCase):
    def test_rows_refused_with_reasons(self):
        with Simulator("--manual-time") as sim:
            cases = [
                (["time", "advance", "86400001"], "at most 86400000 ms"),
                (["time", "advance", "4294967295"], "at most 86400000 ms"),
                (["quit", "extra"], "usage: quit"),
            ]
            for words, reason in cases:
                rc, answer, _ = sim.ctl(*words)
                self.assertEqual(rc, 1, words)
                self.assertIn(reason, answer, words)
            self.assertEqual(sim.ctl("time")[:2], (0, "OK 0"))
            # An unknown word never comes back with its control bytes.
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(30)
                s.connect(os.path.join(sim.data, "control.sock"))
                s.sendall(b"\x1b[2Jx\x07\n")
                answer = s.makefile("rb").readline()
            self.assertEqual(answer, b"ERR unknown command: \\x1B[2Jx\\x07\n")

    def test_input_rows_answer_once_the_model_has_the_input(self):
        with Simulator("--manual-time") as sim:
            # Each answer comes after the switch moved: the query right after sees it.
            for position in ("status", "apps", "settings", "off", "zolt") * 4:
                sim.ok("switch", position)
                self.assertEqual(sim.ok("switch"), "OK " + position)
            for words in (("key", "ok", "press"), ("key", "ok", "release"), ("encoder", "+3")):
                self.assertEqual(sim.ctl(*words)[:2], (0, "OK"), words)

    def test_reset_answers_before_it_happens(self):
        with Simulator("--manual-time") as sim:
            mark = sim.mark()
            before = int(sim.ok("chip", "resets").split()[1])
            after = "OK %d" % (before + 1)
            self.assertEqual(sim.ctl("chip", "reset")[:2], (0, "OK resetting"))
            # Asked until the restarted process's control socket answers with the new count:
            # the socket is the process's own, not the device's (see Simulator.reset).
            deadline = time.time() + 60
            while time.time() < deadline and sim.ctl("chip", "resets")[1] != after:
                time.sleep(0.1)
            self.assertEqual(sim.ctl("chip", "resets")[:2], (0, after))
            self.assertGreater(sim.mark(), mark)

    def test_help_without_a_simulator_lists_every_row(self):
        with tempfile.TemporaryDirectory() as data:
            rc, answer, _ = ctl(data, "help")
        self.assertEqual(rc, 0)
        for row in ("chip pin|drive|clock|resets|reset|rtc|boot-mode", "hardreset", "capture front",
                    "time [advance <ms>]", "quit"):
            self.assertIn(row, answer)

    def test_empty_data_folder_is_refused(self):
        r = subprocess.run([SIM, "--data", "", "--manual-time"], capture_output=True, text=True,
                           timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("--data needs a folder", r.stderr)


if __name__ == "__main__":
    unittest.main()
