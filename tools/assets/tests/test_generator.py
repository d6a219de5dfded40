"""The generator itself: deterministic output, no change on a second run, exact writers."""

import json
import os
import struct
import tempfile
import unittest

import assetcheck as ac
from zoltassets import formats, generate
from zoltassets.raster import Canvas


def tree(d):
    out = {}
    for root, _, files in os.walk(d):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, d)] = fh.read()
    return out


class GenerateTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="zolt-assets-test-")
        self.addCleanup(self.tmp.cleanup)

    def test_two_runs_give_identical_trees(self):
        a, b = os.path.join(self.tmp.name, "a"), os.path.join(self.tmp.name, "b")
        generate.generate(a)
        generate.generate(b)
        ta, tb = tree(a), tree(b)
        self.assertEqual(sorted(ta), sorted(tb))
        for name in ta:
            self.assertEqual(ta[name], tb[name], name)
        built = os.environ.get("ZOLT_ASSETS_DIR")
        if built and os.path.isfile(os.path.join(built, "manifest.json")):
            self.assertEqual(tree(built), ta)

    def test_second_run_changes_nothing(self):
        d = os.path.join(self.tmp.name, "out")
        _, first = generate.generate(d)
        self.assertGreater(len(first), 0)
        before = {p: os.stat(os.path.join(d, p)).st_mtime_ns for p in tree(d)}
        _, second = generate.generate(d)
        self.assertEqual(second, [])
        after = {p: os.stat(os.path.join(d, p)).st_mtime_ns for p in tree(d)}
        self.assertEqual(before, after)

    def test_damaged_file_is_repaired_and_stale_files_are_dropped(self):
        d = os.path.join(self.tmp.name, "out")
        manifest, _ = generate.generate(d)
        victim = manifest["assets"][0]["path"]
        with open(ac.local(d, victim), "wb") as f:
            f.write(b"broken")
        # An asset an older table listed, and a file that is not ours.
        stale = "/ext/apps_assets/old/images/gone_1x1.bin"
        os.makedirs(os.path.dirname(ac.local(d, stale)))
        open(ac.local(d, stale), "wb").close()
        foreign = ac.local(d, "/ext/apps_assets/old/notes.txt")
        open(foreign, "wb").close()
        with open(os.path.join(d, "manifest.json")) as f:
            old = json.load(f)
        old["assets"].append({"path": stale})
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump(old, f)
        _, written = generate.generate(d)
        self.assertEqual(sorted(written), sorted([victim, stale]))
        self.assertFalse(os.path.exists(ac.local(d, stale)))
        self.assertTrue(os.path.exists(foreign))


class WriterTest(unittest.TestCase):
    def test_anim_layout(self):
        a, b = Canvas(2, 1), Canvas(2, 1)
        a.set(0, 0, (1, 2, 3))
        b.set(1, 0, (10, 20, 30))
        out = formats.anim([a, b], 10)
        self.assertEqual(struct.unpack_from("<7I", out.data), (105, 0, 10, 3, 2, 1, 2))
        self.assertEqual(out.data[28:], bytes([3, 2, 1, 0, 0, 0, 0, 0, 0, 30, 20, 10]))

    def test_grey_anim(self):
        c = Canvas(3, 2, (255, 255, 255))
        out = formats.anim([c], 0, grey=True)
        h = ac.parse_anim(out.data)
        self.assertEqual((h["bytes_per_pixel"], len(out.data)), (1, 28 + 6))
        self.assertEqual(out.data[28:], b"\xff" * 6)

    def test_anim_rejects_bad_input(self):
        with self.assertRaises(ValueError):
            formats.anim([Canvas(1, 1)], 101)
        with self.assertRaises(ValueError):
            formats.anim([Canvas(1, 1), Canvas(2, 1)], 10)
        with self.assertRaises(ValueError):
            formats.anim([], 10)

    def test_lv_image_layout(self):
        c = Canvas(2, 1)
        c.set(0, 0, (1, 2, 3, 4))
        for cf, code, pixels in (("ARGB8888", 0x10, bytes([3, 2, 1, 4, 0, 0, 0, 0])),
                                 ("RGB888", 0x0F, bytes([0, 0, 0, 0, 0, 0])),
                                 ("L8", 0x06, bytes([0, 0]))):
            with self.subTest(cf=cf):
                out = formats.lv_image(c, cf)
                stride = 2 * {"ARGB8888": 4, "RGB888": 3, "L8": 1}[cf]
                self.assertEqual(out.data[:12], struct.pack("<BBHHHHH", 0x19, code, 0, 2, 1,
                                                            stride, 0))
                self.assertEqual(out.data[12:], pixels)

    def test_sound_clips(self):
        out = formats.sound([40000, -40000, 1])
        self.assertEqual(out.data, struct.pack("<3h", 32767, -32768, 1))


class ReadmeTest(unittest.TestCase):
    def test_readme_lists_every_asset(self):
        manifest = ac.load_manifest(ac.assets_dir())
        with open(os.path.join(ac.TOOL_DIR, "README.md")) as f:
            readme = f.read()
        for a in manifest["assets"]:
            self.assertIn("`%s`" % a["path"], readme)


if __name__ == "__main__":
    unittest.main()
