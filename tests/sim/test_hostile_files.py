"""Hostile files on the medium, opened the ways a user opens them: Lottie files and frame
animations through the players, sounds through the shell's "audio start", compressed tar
packages through "storage extract". Whatever a file holds, the device refuses it or plays it,
answers afterwards and never halts; nothing unpacks outside its destination."""

import json
import os
import struct
import subprocess
import unittest

from test_update_upload import tar_of as tar_bytes
from zoltsim import ShellClient, Simulator, usb_forward_port

ASSETS = os.environ.get("ZOLT_ASSETS", "")
THS = os.environ.get("ZOLT_THS", "zolt-ths")
FORWARD = ("--no-default-forwards", "--forward", "0:23")


def anim(magic=105, version=0, fps=10, bpp=3, width=72, height=16, count=2, extra=0, data=None):
    header = struct.pack("<7I", magic, version, fps, bpp, width, height, count)
    if data is None:
        size = min(width * height * bpp * count, 1 << 20) + extra
        data = bytes((k * 7) & 0xFF for k in range(max(size, 0)))
    return header + data




class HostileFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(*FORWARD, switch="status", timeout=90)
        try:
            cls.port = usb_forward_port(cls.sim, 23)
            cls.sim.wait_line("co-processor link synchronised", timeout=60)
        except Exception:
            cls.sim.close()
            raise
        cls.ext = os.path.join(cls.sim.data, "ext")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def put(self, name, data):
        path = os.path.join(self.ext, name)
        with open(path, "wb") as f:
            f.write(data)
        return "/ext/" + name

    def still_running(self, mark, case):
        """The device answers on the shell and the control interface and logged no crash."""
        self.assertIsNone(self.sim.proc.poll(), case)
        with ShellClient(self.port) as c:
            self.assertEqual(c.run("echo alive", timeout=30), b"alive\r\n", case)
        self.assertEqual(self.sim.ok("gui", "clear"), "OK cleared")
        crashes = [l for l in self.sim.lines[mark:] if "[CRASH]" in l]
        self.assertEqual(crashes, [], case)

    def test_lottie_files(self):
        with open(os.path.join(ASSETS, "ext/apps_assets/lottie_player/wave.json")) as f:
            wave = f.read()
        head = '"fr":30,"ip":0,"op":60,"w":72,"h":16'
        self.assertIn(head, wave)
        doc = json.loads(wave)
        many_layers = dict(doc, layers=doc["layers"] * 200)
        def header(old, new):
            return wave.replace(head, head.replace(old, new)).encode()
        cases = {
            "empty": b"",
            "null": b"null",
            "array": b"[]",
            "object": b"{}",
            "text": b"not a lottie file",
            "half": wave[:len(wave) // 2].encode(),
            "deep": b"[" * 100000 + b"]" * 100000,
            "deep_layers": ('{"v":"5.7.0","fr":30,"ip":0,"op":10,"w":72,"h":16,"layers":[' +
                            '{"ty":0,"layers":[' * 500 + "]}" * 500 + "]}").encode(),
            "long_string": ('{"nm":"%s",%s,"layers":[]}' % ("x" * 2000000, head)).encode(),
            "many_layers": json.dumps(many_layers).encode(),
            "negative_width": header('"w":72', '"w":-5'),
            "zero_height": header('"h":16', '"h":0'),
            "huge": header('"w":72,"h":16', '"w":20000,"h":20000'),
            "infinite_width": header('"w":72', '"w":1e400'),
            "text_width": header('"w":72', '"w":"wide"'),
            "fast": header('"fr":30', '"fr":2000'),
            "slow": header('"fr":30', '"fr":1e-9'),
            "negative_rate": header('"fr":30', '"fr":-30'),
            "zero_rate": header('"fr":30', '"fr":0'),
            "reversed": header('"ip":0,"op":60', '"ip":60,"op":0'),
            "endless": header('"op":60', '"op":1e15'),
            "one_frame": header('"op":60', '"op":1'),
        }
        for name, data in cases.items():
            for display in ("front", "back"):
                with self.subTest(name=name, display=display):
                    path = self.put("hostile_%s.json" % name, data)
                    mark = self.sim.mark()
                    rc, out, _ = self.sim.ctl("gui", "lottie", display, path, timeout=60)
                    self.assertIn((rc, out), ((0, "OK placed"), (1, "ERR cannot play " + path)))
                    self.still_running(mark, (name, display, out))

    def test_frame_animations(self):
        cases = {
            "empty": b"",
            "short_header": anim()[:27],
            "magic": anim(magic=0),
            "version": anim(version=1),
            "fps_101": anim(fps=101),
            "fps_0": anim(fps=0),
            "bpp_2": anim(bpp=2),
            "bpp_0": anim(bpp=0),
            "width_0": anim(width=0),
            "height_0": anim(height=0),
            "no_frames": anim(count=0, data=b""),
            "wide": anim(width=0xFFFFFFFF, data=b"\0" * 4096),
            "tall_count": anim(count=0xFFFFFFFF, data=b"\0" * 4096),
            "wrapping_size": anim(width=0x10000, height=0x10000, bpp=3, count=0x10000, data=b""),
            "byte_short": anim(extra=-1),
            "byte_long": anim(extra=1),
            "larger_than_front": anim(width=160, height=80, bpp=1, count=3),
            "larger_than_back": anim(width=161, height=80, bpp=1, count=1),
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                path = self.put("hostile_%s.anim" % name, data)
                mark = self.sim.mark()
                rc, out, _ = self.sim.ctl("gui", "anim", "front", path, timeout=60)
                self.assertIn((rc, out), ((0, "OK placed"), (1, "ERR cannot play " + path)))
                self.still_running(mark, (name, out))
        # A folder named like an animation.
        os.makedirs(os.path.join(self.ext, "folder.anim"), exist_ok=True)
        mark = self.sim.mark()
        self.assertEqual(self.sim.ctl("gui", "anim", "front", "/ext/folder.anim")[:2],
                         (1, "ERR cannot play /ext/folder.anim"))
        self.still_running(mark, "folder.anim")

    def test_sounds(self):
        cases = {
            "empty": b"",
            "one_byte": b"\x01",
            "odd": b"\x01\x02\x03",
            "loud": b"\xff\x7f\x00\x80" * 4096,
            "long": os.urandom(1 << 20),
        }
        os.makedirs(os.path.join(self.ext, "folder.snd"), exist_ok=True)
        paths = [self.put("hostile_%s.snd" % n, d) for n, d in cases.items()]
        paths.append("/ext/folder.snd")
        for path in paths:
            with self.subTest(path=path):
                mark = self.sim.mark()
                with ShellClient(self.port) as c:
                    c.run("audio start " + path, timeout=30)
                    c.run("audio start " + path, timeout=30)
                    c.run("audio stop", timeout=30)
                self.still_running(mark, path)

    def ths(self, name, tar):
        tar_path = os.path.join(self.sim.tmpdir(), name + ".tar")
        with open(tar_path, "wb") as f:
            f.write(tar)
        out = os.path.join(self.ext, name + ".ths")
        subprocess.run([THS, tar_path, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    def test_compressed_packages(self):
        good = self.ths("good", tar_bytes([("pkg/a.txt", b"inside" * 100)]))
        cases = {
            "empty": b"",
            "magic_only": b"HSDS",
            "header_only": good[:7],
            "window_0": good[:5] + bytes([0, 4]) + good[7:],
            "window_255": good[:5] + bytes([255, 4]) + good[7:],
            "lookahead_over_window": good[:5] + bytes([8, 9]) + good[7:],
            "lookahead_0": good[:5] + bytes([8, 0]) + good[7:],
            "version_9": good[:4] + bytes([9]) + good[5:],
            "garbage": good[:7] + os.urandom(5000),
            "truncated": good[:len(good) // 2],
            "bomb": self.ths("bomb", tar_bytes([("pkg/zero.bin", b"\0" * (8 << 20))])),
            "climbing": self.ths("climbing", tar_bytes([("../../climbed.txt", b"out"),
                                                        ("pkg/../../up.txt", b"out")])),
            "absolute": self.ths("absolute", tar_bytes([("/bkp/abs.txt", b"out"),
                                                        ("/ext/abs.txt", b"out")])),
            "long_name": self.ths("long_name", tar_bytes([("d" * 150 + "/" + "n" * 99, b"x")])),
            "size_beyond": self.ths("size_beyond", tar_bytes([("pkg/a.txt", b"abc")])[:512]
                                    .replace(b"00000000003", b"77777777777") + b"\0" * 1024),
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                path = self.put("hostile_%s.ths" % name, data)
                dest = "/ext/out_" + name
                os.makedirs(os.path.join(self.ext, "out_" + name), exist_ok=True)
                mark = self.sim.mark()
                with ShellClient(self.port) as c:
                    c.run("storage extract %s %s" % (path, dest), timeout=120)
                self.still_running(mark, name)
        for stray in ("ext/climbed.txt", "ext/up.txt", "climbed.txt", "bkp/abs.txt",
                      "ext/abs.txt"):
            self.assertFalse(os.path.exists(os.path.join(self.sim.data, stray)), stray)


if __name__ == "__main__":
    unittest.main()
