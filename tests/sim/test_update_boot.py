"""The simulator started in update mode: a valid package on the medium hands its stage over as
the RAM image; a broken one gives a normal start."""

import json
import os
import random
import tempfile
import time
import unittest
import zlib

from test_simulator import Simulator, ctl

SIM_EXIT_JUMP_SRAM = 82


def put_package(data, stage, pointer=None, crc=None):
    """An update package under <data>/ext/update/pkg and the pointer file naming its manifest."""
    folder = os.path.join(data, "ext", "update", "pkg")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "stage.bin"), "wb") as f:
        f.write(stage)
    manifest = {
        "version": 1,
        "target": 7,
        "updater_stage_crc32": zlib.crc32(stage) if crc is None else crc,
        "updater_stage": "stage.bin",
        "update_name": "test",
    }
    with open(os.path.join(folder, "update.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(data, "ext", ".sys_update.txt"), "wb") as f:
        f.write(pointer if pointer is not None else b"/ext/update/pkg/update.json")


def make_stage(size=6000):
    rng = random.Random(11)
    stage = bytearray(rng.getrandbits(8) for _ in range(size))
    stage[-1] = 0xA5  # the recorded image ends at its last non-zero byte
    return bytes(stage)


class UpdateBootTest(unittest.TestCase):
    def setUp(self):
        self.record_dir = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.record_dir.name, "image.bin")
        os.environ["ZOLT_SIM_IMAGE_RECORD"] = self.record

    def tearDown(self):
        del os.environ["ZOLT_SIM_IMAGE_RECORD"]
        self.record_dir.cleanup()

    def start_in_update_mode(self, sim, **package):
        put_package(sim.data, **package)
        self.assertEqual(ctl(sim.data, "chip", "boot-mode", "update")[:2], (0, "OK update"))
        self.assertEqual(ctl(sim.data, "chip", "boot-mode")[:2], (0, "OK update"))
        ctl(sim.data, "chip", "reset")  # the simulator restarts under the command: no answer

    def test_valid_package_hands_the_stage_over(self):
        stage = make_stage()
        sim = Simulator()
        try:
            self.start_in_update_mode(sim, stage=stage)
            self.assertEqual(sim.proc.wait(timeout=30), SIM_EXIT_JUMP_SRAM, sim.stderr())
            sim.reader.join(timeout=5)
            self.assertIn("jump to the RAM image at 0x20000000 (%d bytes)" % len(stage), sim.stderr())
            with open(self.record, "rb") as f:
                self.assertEqual(f.read(), stage)
        finally:
            sim.close()

    def test_broken_package_gives_a_normal_start(self):
        stage = make_stage()
        flipped = bytearray(stage)
        flipped[1234] ^= 0x10
        cases = [
            ("one flipped bit in the stage", dict(stage=bytes(flipped), crc=zlib.crc32(stage))),
            ("pointer ending in a line feed", dict(stage=stage, pointer=b"/ext/update/pkg/update.json\n")),
        ]
        for title, package in cases:
            with self.subTest(title):
                sim = Simulator()
                try:
                    starts = sum("Startup complete" in line for line in sim.lines)
                    self.start_in_update_mode(sim, **package)
                    deadline = time.time() + 30
                    while time.time() < deadline:
                        if sum("Startup complete" in line for line in sim.lines) > starts:
                            break
                        self.assertIsNone(sim.proc.poll(), sim.stderr())
                        time.sleep(0.05)
                    else:
                        self.fail("no normal start after the update attempt:\n" + sim.stderr())
                    self.assertIsNone(sim.proc.poll())
                    self.assertNotIn("jump to the RAM image", sim.stderr())
                    self.assertFalse(os.path.exists(self.record))
                    # The attempt set the boot mode back before it began.
                    self.assertEqual(ctl(sim.data, "chip", "boot-mode")[:2], (0, "OK normal"))
                finally:
                    sim.close()

    def test_boot_mode_command_refuses_bad_values(self):
        sim = Simulator("--manual-time")
        try:
            self.assertEqual(ctl(sim.data, "chip", "boot-mode")[:2], (0, "OK normal"))
            for word in ("fast", "256", "-1", "1x"):
                rc, out, _ = ctl(sim.data, "chip", "boot-mode", word)
                self.assertEqual(rc, 1, word)
                self.assertTrue(out.startswith("ERR "), out)
            self.assertEqual(ctl(sim.data, "chip", "boot-mode", "2")[:2], (0, "OK 2"))
            self.assertEqual(ctl(sim.data, "chip", "boot-mode", "normal")[:2], (0, "OK normal"))
        finally:
            sim.close()


if __name__ == "__main__":
    unittest.main()
