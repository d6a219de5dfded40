"""Frame animations and Lottie files played on the front display through the GUI probe, seen
in the LED model's exact picture."""

import ctypes
import ctypes.util
import os
import struct
import time
import unittest

from zoltsim import Simulator, SimulatorCase, limit, matched_frame

ASSETS = os.environ.get("ZOLT_ASSETS", "")


def anim_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, version, fps, bpp, w, h, n = struct.unpack("<7I", data[:28])
    size = w * h * bpp
    return [data[28 + k * size:28 + (k + 1) * size] for k in range(n)]


def lottie_frames(path):
    """Every frame rendered by rlottie itself, premultiplied over black as b, g, r bytes."""
    lib = None
    for name in ("rlottie", "librlottie.so.0"):
        found = ctypes.util.find_library(name) if "." not in name else name
        try:
            lib = ctypes.CDLL(found) if found else None
        except OSError:
            lib = None
        if lib:
            break
    if lib is None:
        raise unittest.SkipTest("rlottie is not installed")
    lib.lottie_animation_from_data.restype = ctypes.c_void_p
    lib.lottie_animation_from_data.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.lottie_animation_get_totalframe.restype = ctypes.c_size_t
    lib.lottie_animation_get_totalframe.argtypes = [ctypes.c_void_p]
    lib.lottie_animation_render.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                            ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t]
    lib.lottie_animation_destroy.argtypes = [ctypes.c_void_p]
    with open(path, "rb") as f:
        anim = lib.lottie_animation_from_data(f.read(), b"sim-players", b"")
    frames = []
    buf = (ctypes.c_uint32 * (72 * 16))()
    for k in range(lib.lottie_animation_get_totalframe(anim)):
        lib.lottie_animation_render(anim, k, buf, 72, 16, 72 * 4)
        raw = bytes(buf)
        frames.append(b"".join(raw[i:i + 3] for i in range(0, len(raw), 4)))
    lib.lottie_animation_destroy(anim)
    return frames


class Players(SimulatorCase):
    SIMULATOR = {"wait_started": False}

    @classmethod
    def prepare(cls):
        cls.sim.wait_started(timeout=90)
        # The switch position Off leaves the front dark once its turn-off animation ended
        # (the players play above it); the switch's first report after the link's sync
        # starts one more round, so the switch moves once the link is up.
        cls.sim.wait_line("co-processor link synchronised", timeout=60)
        mark = cls.sim.mark()
        cls.sim.ok("switch", "off")
        cls.sim.wait_line("[Loader] \x1b[0mStarting Software Power Off", timeout=60, start=mark)
        deadline = time.time() + limit(60)
        while max(cls.sim.settled_capture("front", "--raw", timeout=30).tobytes()):
            if time.time() > deadline:
                raise AssertionError("the front display did not go dark")
            time.sleep(0.1)
        # Bright light: automatic brightness then keeps the front at full scale, so the
        # pictures do not dim half-way through a test.
        cls.sim.ok("lux", "2000")
        cls.sim.settled_capture("front", "--raw", timeout=30)

    def place(self, kind, path):
        self.assertEqual(self.sim.ok("gui", kind, "front", path), "OK placed")

    def watch(self, frames, looks=6):
        """The frames shown at a few moments a little apart, and how many pictures differed."""
        shown, pictures = [], set()
        for k in range(looks):
            # A look taken while the scan moves from one frame to the next shows rows of both;
            # such a look is taken again at once, a few times at most. Only the look is taken
            # again, nothing is asked of the device: a player that shows a wrong frame matches
            # none in every look and fails.
            for retry in range(3):
                image = self.sim.capture("front", "--raw", name="look%d.png" % k)
                match = matched_frame(image, frames)
                if match is not None:
                    break
            pictures.add(image.tobytes())
            shown.append(match)
            time.sleep(0.13)
        return shown, len(pictures)

    def test_an_anim_file_plays_its_own_frames(self):
        path = "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"
        frames = anim_frames(os.path.join(ASSETS, path.lstrip("/")))
        self.place("anim", path)
        shown, pictures = self.watch(frames)
        self.assertNotIn(None, shown, shown)
        self.assertGreater(pictures, 2, shown)

    def test_the_switch_effect_plays(self):
        path = "/ext/apps_assets/desktop/animations/switch_effect_transition_72x16.anim"
        frames = anim_frames(os.path.join(ASSETS, path.lstrip("/")))
        self.place("anim", path)
        shown, pictures = self.watch(frames, looks=4)
        self.assertNotIn(None, shown, shown)
        self.assertGreater(pictures, 1, shown)

    @unittest.skipIf("/build/tsan/" in os.environ.get("ZOLT_SIM", ""),
                     "under ThreadSanitizer the captured Lottie pictures fade out (not understood yet)")
    def test_a_lottie_file_plays_its_own_frames(self):
        path = "/ext/apps_assets/lottie_player/wave.json"
        frames = lottie_frames(os.path.join(ASSETS, path.lstrip("/")))
        self.place("lottie", path)
        shown, pictures = self.watch(frames)
        # The wave's frames resemble each other, so a look may match none clearly.
        self.assertGreaterEqual(sum(k is not None for k in shown), len(shown) // 2, shown)
        self.assertGreater(pictures, 2, shown)

    def test_lottie_files_beyond_the_displays_are_refused_and_the_device_goes_on(self):
        with open(os.path.join(ASSETS, "ext/apps_assets/lottie_player/wave.json")) as f:
            wave = f.read()
        head = '"fr":30,"ip":0,"op":60,"w":72,"h":16'
        self.assertIn(head, wave)
        cases = [
            # (name, display, header, the log line's text)
            ("negative_width", "front", head.replace('"w":72', '"w":-5'), "Unsupported size"),
            ("huge", "front", head.replace('"w":72,"h":16', '"w":20000,"h":20000'),
             "Unsupported size"),
            ("fast", "front", head.replace('"fr":30', '"fr":2000'), "Unsupported frame rate"),
            ("slow", "front", head.replace('"fr":30', '"fr":0.00001'), "Unsupported frame rate"),
            # Within the back display but not the front.
            ("wide", "front", head.replace('"w":72,"h":16', '"w":100,"h":40'),
             "Unsupported size 100x40 of /ext/wide.json. Must be within 72x16"),
        ]
        for name, display, header, text in cases:
            with self.subTest(name=name):
                path = "/ext/%s.json" % name
                with open(os.path.join(self.sim.data, path.lstrip("/")), "w") as f:
                    f.write(wave.replace(head, header))
                mark = self.sim.mark()
                rc, out, _ = self.sim.ctl("gui", "lottie", display, path)
                self.assertEqual((rc, out), (1, "ERR cannot play %s" % path))
                self.sim.wait_line(text, timeout=10, start=mark)
                self.assertFalse(any("[CRASH]" in l for l in self.sim.lines[mark:]))
        # The same wide picture fits the back display, and the device plays on.
        self.place("lottie", "/ext/apps_assets/lottie_player/wave.json")
        rc, out, _ = self.sim.ctl("gui", "lottie", "back", "/ext/wide.json")
        self.assertEqual((rc, out), (0, "OK placed"))
        self.assertEqual(self.sim.ok("gui", "clear"), "OK cleared")

    def test_a_missing_file_is_refused_and_clear_removes_the_player(self):
        rc, out, _ = self.sim.ctl("gui", "anim", "front", "/ext/none.anim")
        self.assertEqual((rc, out), (1, "ERR cannot play /ext/none.anim"))
        self.place("lottie", "/ext/apps_assets/lottie_player/wave.json")
        self.assertEqual(self.sim.ok("gui", "clear"), "OK cleared")
        dark = self.sim.settled_capture("front", "--raw")
        self.assertEqual(max(dark.tobytes()), 0)


if __name__ == "__main__":
    unittest.main()
