"""zolt-ths: header bytes, round trips over a table of window and lookahead sizes, refused
options and inputs."""

import os
import random
import subprocess
import tempfile
import unittest

THS = os.environ.get("ZOLT_THS", "zolt-ths")


def run(*args):
    return subprocess.run([THS, *args], capture_output=True, timeout=60)


class ZoltThsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        rng = random.Random(7)
        # Text-like (compressible) and random bytes, both beyond one 32 KiB window.
        words = [b"update", b"stage", b"json", b"zolt", b"\x00" * 64, b"tar"]
        self.text = b" ".join(rng.choice(words) for _ in range(30000))
        self.noise = bytes(rng.getrandbits(8) for _ in range(70000))

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_round_trips_and_header(self):
        cases = [([], 11, 4), (["-w", "4", "-l", "3"], 4, 3), (["-w", "8", "-l", "4"], 8, 4),
                 (["-w", "14", "-l", "13"], 14, 13), (["-l", "6", "-w", "13"], 13, 6)]
        for data_name, data in (("text", self.text), ("noise", self.noise), ("empty", b"")):
            self.write("in", data)
            for options, window, lookahead in cases:
                with self.subTest(data=data_name, options=options):
                    self.assertEqual(run(*options, self.path("in"), self.path("out.ths")).returncode, 0)
                    packed = self.read("out.ths")
                    self.assertEqual(packed[:7], b"HSDS" + bytes([1, window, lookahead]))
                    self.assertEqual(run("-d", self.path("out.ths"), self.path("back")).returncode, 0)
                    self.assertEqual(self.read("back"), data)
        self.write("in", self.text)
        run(self.path("in"), self.path("out.ths"))
        self.assertLess(len(self.read("out.ths")), len(self.text) // 3)

    def test_refused_options_and_inputs(self):
        self.write("in", b"abc")
        for options in (["-w", "3"], ["-w", "15"], ["-w", "8", "-l", "8"], ["-l", "2"], ["-w"],
                        ["-w", "x"], ["-q"], []):
            with self.subTest(options=options):
                r = run(*options, self.path("in"), self.path("o")) if options != [] else run(self.path("in"))
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage", r.stderr)
        self.write("bad", b"HSDX\x01\x08\x04abc")
        self.write("short", b"HSDS\x01")
        self.write("refused", b"HSDS\x01\x08\x08abc")
        for name in ("bad", "short", "refused", "missing"):
            with self.subTest(name=name):
                self.assertEqual(run("-d", self.path(name), self.path("o")).returncode, 1)


if __name__ == "__main__":
    unittest.main()
