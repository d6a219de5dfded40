"""The generated medium: every file the firmware opens, in the format its reader expects."""

import ctypes
import ctypes.util
import hashlib
import json
import os
import re
import unittest

import assetcheck as ac

Z = "/ext/apps_assets/zolt/"
C = "/ext/apps_assets/custom/"
S = "/ext/apps_assets/settings/"
A = "/ext/apps_assets/apps_menu/"
B = "/ext/apps_assets/status_bar/images/"

# What the readers ask of each animation: the fewest frames their ranges reach (None: any).
ANIMS = {
    "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim": 31,
    "/ext/apps_assets/desktop/animations/switch_effect_transition_72x16.anim": 16,
    "/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim": 30,
    Z + "animations/transition_oval_72x16.anim": None,
    Z + "animations/transition_skip_72x16.anim": None,
    Z + "animations/transition_select_72x16.anim": None,
    Z + "animations/transition_select_red_72x16.anim": None,
    Z + "animations/transition_select_green_72x16.anim": None,
    Z + "animations/transition_done_red_72x16.anim": None,
    Z + "animations/transition_done_green_72x16.anim": None,
    Z + "animations/transition_pause_72x16.anim": None,
    Z + "animations/progress_bar_zolt_71x1.anim": 60,
    Z + "animations/progress_bar_rest_71x1.anim": 60,
    Z + "animations/zolt_label_40x14.anim": None,
    Z + "animations/rest_label_40x14.anim": None,
    Z + "animations/zolt_label_70x14.anim": None,
    Z + "animations/rest_label_70x14.anim": None,
    Z + "animations/zolt_label_transition_70x14.anim": None,
    Z + "animations/finish_waiting_72x16.anim": 186,
    Z + "animations/zolt_waiting_72x16.anim": 186,
    Z + "animations/rest_waiting_72x16.anim": 186,
    Z + "animations/start_logo_41x16.anim": None,
    Z + "animations/start_menu_31x16.anim": 260,
    Z + "animations/overview_72x16.anim": None,
    C + "animations/transition_select_72x16.anim": None,
    C + "animations/keepout_label_72x16.anim": None,
    C + "animations/custom_label_transition_70x14.anim": None,
    C + "animations/start_logo_custom_41x16.anim": None,
    C + "animations/start_menu_31x16.anim": 260,
    S + "animations/settings_front_13x13.anim": 68,
    A + "animations/apps_menu_front_13x13.anim": 68,
    "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim": None,
    "/ext/animations/test.anim": None,
}

IMAGES = [
    B + n for n in ("ble_6x8.bin", "wifi_8x8.bin", "sound_on_8x8.bin", "sound_off_8x8.bin",
                    "usb_8x12.bin", "battery_8x18.bin", "battery_charging_4x7.bin",
                    "battery_error_2x9.bin")
] + [
    Z + "images/" + n for n in ("header_zolt_39x16.bin", "start_12x12.bin", "setup_12x12.bin",
                                "rest_done_72x16.bin", "theme_12x12.bin", "theme_8x8.bin",
                                "timer_12x12.bin", "timer_8x8.bin", "pause_5x5.bin",
                                "tick_red_6x5.bin", "active_indicator_left_28x7.bin",
                                "active_indicator_right_28x7.bin")
] + [
    C + "images/" + n for n in ("header_custom_42x16.bin", "setup_12x12.bin", "start_12x12.bin",
                                "theme_12x12.bin", "theme_8x8.bin")
] + [
    S + "images/" + n for n in ("settings_back_7x7.bin", "settings_back_18x18.bin",
                                "brightness_back_12x12.bin", "brightness_front_7x7.bin",
                                "debug_back_12x12.bin", "debug_front_7x7.bin",
                                "sound_front_7x7.bin", "sound_on_back_12x12.bin",
                                "sound_off_back_12x12.bin", "sound_off_front_7x7.bin",
                                "sound_on_front_7x7.bin")
] + [
    A + "images/" + n for n in ("apps_menu_back_7x7.bin", "apps_menu_back_18x18.bin",
                                "apps_placeholder_back_98x44.bin",
                                "apps_placeholder_front_49x16.bin")
] + ["/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin"]

SOUNDS = [Z + "sounds/countdown_tick.snd", Z + "sounds/countdown_finish.snd",
          Z + "sounds/session_completed.snd", S + "sounds/volume_change.snd",
          "/ext/audio/test.snd"]
SOUND_FOLDERS = ["/ext/sound/START", "/ext/sound/BACK", "/ext/sound/OK"]
LOTTIE = "/ext/apps_assets/lottie_player/wave.json"
CA_BUNDLE = "/ext/apps_assets/ca/cacert.pem"
WWW_INDEX = "/ext/apps_assets/web_server/www/index.html"


def setUpModule():
    global DIR, MANIFEST, BY_PATH
    DIR = ac.assets_dir()
    MANIFEST = ac.load_manifest(DIR)
    BY_PATH = {a["path"]: a for a in MANIFEST["assets"]}


def read(path):
    with open(ac.local(DIR, path), "rb") as f:
        return f.read()


class TreeTest(unittest.TestCase):
    def test_every_file_the_firmware_opens_is_listed_and_present(self):
        required = list(ANIMS) + IMAGES + SOUNDS + [LOTTIE, CA_BUNDLE, WWW_INDEX]
        for path in required:
            with self.subTest(path=path):
                self.assertIn(path, BY_PATH)
                self.assertTrue(os.path.isfile(ac.local(DIR, path)))

    def test_tree_matches_manifest(self):
        on_disk = set()
        for root, _, files in os.walk(os.path.join(DIR, "ext")):
            for f in files:
                rel = os.path.relpath(os.path.join(root, f), DIR)
                on_disk.add("/" + rel.replace(os.sep, "/"))
        self.assertEqual(on_disk, set(BY_PATH))
        for a in MANIFEST["assets"]:
            with self.subTest(path=a["path"]):
                data = read(a["path"])
                self.assertEqual(len(data), a["size"])
                self.assertEqual(hashlib.sha256(data).hexdigest(), a["sha256"])

    def test_names_are_plain_fat_names(self):
        for path in BY_PATH:
            with self.subTest(path=path):
                self.assertRegex(path, r"^/ext(/[A-Za-z0-9_.-]+)+$")

    def test_no_secret_is_on_the_default_medium(self):
        for path in BY_PATH:
            with self.subTest(path=path):
                self.assertFalse(path.endswith(".key"))
                self.assertNotIn(b"PRIVATE KEY", read(path))
                self.assertNotIn("/mqtt_client/", path)


class AnimTest(unittest.TestCase):
    def test_headers_sizes_and_frame_counts(self):
        for path, at_least in ANIMS.items():
            with self.subTest(path=path):
                data = read(path)
                h = ac.parse_anim(data)
                size = ac.size_in_name(path)
                if size:
                    self.assertEqual((h["width"], h["height"]), size)
                self.assertGreater(h["frame_count"], 0)
                self.assertGreater(h["fps"], 0)
                if at_least:
                    self.assertGreaterEqual(h["frame_count"], at_least)
                m = BY_PATH[path]
                self.assertEqual((m["frames"], m["fps"], m["bytes_per_pixel"]),
                                 (h["frame_count"], h["fps"], h["bytes_per_pixel"]))

    def test_every_listed_anim_parses(self):
        for a in MANIFEST["assets"]:
            if a["path"].endswith(".anim"):
                with self.subTest(path=a["path"]):
                    ac.parse_anim(read(a["path"]))

    def frames(self, path):
        data = read(path)
        h = ac.parse_anim(data)
        return data, h

    def mean(self, path, k):
        data, h = self.frames(path)
        rows = ac.anim_frame(data, h, k)
        return sum(sum(p) / 3 for row in rows for p in row) / (h["width"] * h["height"])

    def test_pictures_fit_their_use(self):
        desk = "/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim"
        cases = [
            # (path, frame, predicate on the frame's mean level, what it means)
            (desk, 14, lambda m: m == 255, "the down reveal ends fully open"),
            (desk, 29, lambda m: m == 255, "the up reveal ends fully open"),
            (desk, 0, lambda m: m < 40, "the down reveal starts mostly closed"),
            (desk, 15, lambda m: m < 40, "the up reveal starts mostly closed"),
            (Z + "animations/transition_oval_72x16.anim", 0, lambda m: m == 255, "oval open"),
            (Z + "animations/transition_oval_72x16.anim", 19, lambda m: m == 255, "oval open"),
            (Z + "animations/transition_oval_72x16.anim", 9, lambda m: m < 5, "oval closed"),
            ("/ext/apps_assets/soft_off/animations/turn_off_72x16.anim", -1, lambda m: m == 0,
             "the power-off animation rests on black"),
        ]
        for path, k, pred, why in cases:
            with self.subTest(path=path, frame=k, why=why):
                _, h = self.frames(path)
                self.assertTrue(pred(self.mean(path, k % h["frame_count"])))

    def test_start_menus_loop_without_a_jump(self):
        # The transition out of an item ends on the other item's idle picture.
        for path in (Z + "animations/start_menu_31x16.anim", C + "animations/start_menu_31x16.anim"):
            with self.subTest(path=path):
                data, h = self.frames(path)
                self.assertEqual(ac.anim_frame(data, h, 129), ac.anim_frame(data, h, 130))
                self.assertEqual(ac.anim_frame(data, h, 259), ac.anim_frame(data, h, 0))
                self.assertNotEqual(ac.anim_frame(data, h, 0), ac.anim_frame(data, h, 130))

    def test_progress_bars_are_coloured_by_interval(self):
        for path, channel in ((Z + "animations/progress_bar_zolt_71x1.anim", 0),
                              (Z + "animations/progress_bar_rest_71x1.anim", 1)):
            with self.subTest(path=path):
                data, h = self.frames(path)
                last = ac.anim_frame(data, h, h["frame_count"] - 1)[0]
                self.assertTrue(all(max(p) == p[channel] for p in last))
                self.assertLess(sum(last[0]), sum(last[-1]))  # brighter towards the full end

    def test_waiting_screens_change_on_press(self):
        for name in ("finish", "zolt", "rest"):
            path = Z + "animations/%s_waiting_72x16.anim" % name
            with self.subTest(path=path):
                data, h = self.frames(path)
                self.assertNotEqual(ac.anim_frame(data, h, 179), ac.anim_frame(data, h, 180))


class ImageTest(unittest.TestCase):
    def test_headers_and_sizes(self):
        for path in IMAGES:
            with self.subTest(path=path):
                data = read(path)
                info = ac.parse_lv_image(data)
                self.assertEqual((info["width"], info["height"]), ac.size_in_name(path))
                self.assertEqual(info["flags"], 0)
                self.assertEqual(info["reserved"], 0)
                self.assertEqual(info["stride"], info["width"] * info["bpp"])
                self.assertEqual(BY_PATH[path]["color_format"], info["cf"])

    def test_every_image_shows_something(self):
        for path in IMAGES:
            with self.subTest(path=path):
                data = read(path)
                info = ac.parse_lv_image(data)
                px = ac.lv_pixels(data, info)
                # Black is visible on a transparent icon (the timer card is white), not on an
                # opaque picture.
                visible = [p for p in px if p[3] and (info["cf"] == "ARGB8888" or max(p[:3]))]
                self.assertGreater(len(visible), 0)
                if info["cf"] == "ARGB8888":
                    # Icons are shapes on a transparent ground.
                    self.assertTrue(any(p[3] == 0 for p in px))

    def test_lab_image_has_primary_bars_in_order(self):
        data = read("/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin")
        info = ac.parse_lv_image(data)
        px = ac.lv_pixels(data, info)
        bars = [px[2 * 72 + 9 * i + 4][:3] for i in range(8)]
        self.assertEqual(bars[0], (255, 255, 255))
        self.assertEqual(bars[5], (255, 0, 0))
        self.assertEqual(bars[3], (0, 255, 0))
        self.assertEqual(bars[6], (0, 0, 255))


class SoundTest(unittest.TestCase):
    def listed_sounds(self):
        return [p for p in BY_PATH if p.endswith(".snd")]

    def test_each_key_folder_holds_sounds(self):
        for folder in SOUND_FOLDERS:
            with self.subTest(folder=folder):
                names = [p for p in BY_PATH if p.startswith(folder + "/") and ".snd" in p]
                self.assertGreater(len(names), 0)
                for n in names:
                    stem = n.rsplit("/", 1)[1][: -len(".snd")]
                    # A stem that is a prefix of "No data" would never be played.
                    self.assertFalse("No data".startswith(stem))

    def test_samples_are_even_sized_audible_and_end_quietly(self):
        for path in SOUNDS + self.listed_sounds():
            with self.subTest(path=path):
                data = read(path)
                self.assertEqual(len(data) % 2, 0)
                n = len(data) // 2
                import struct

                s = struct.unpack("<%dh" % n, data)
                self.assertGreater(n, 441)  # more than 10 ms
                self.assertGreater(max(abs(v) for v in s), 3000)
                self.assertLess(abs(s[0]), 1000)
                self.assertLess(abs(s[-1]), 1000)


def rlottie():
    for name in ("rlottie", "librlottie.so.0-1", "librlottie.so.0", "librlottie.so"):
        path = ctypes.util.find_library(name) if "." not in name else name
        if not path:
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError:
            continue
        lib.lottie_animation_from_data.restype = ctypes.c_void_p
        lib.lottie_animation_from_data.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
        lib.lottie_animation_destroy.argtypes = [ctypes.c_void_p]
        lib.lottie_animation_get_size.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t),
                                                  ctypes.POINTER(ctypes.c_size_t)]
        lib.lottie_animation_get_totalframe.restype = ctypes.c_size_t
        lib.lottie_animation_get_totalframe.argtypes = [ctypes.c_void_p]
        lib.lottie_animation_render.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                                ctypes.POINTER(ctypes.c_uint32), ctypes.c_size_t,
                                                ctypes.c_size_t, ctypes.c_size_t]
        return lib
    return None


class LottieTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = rlottie()
        if cls.lib is None:
            raise unittest.SkipTest("rlottie is not installed")

    def load(self, text, key):
        anim = self.lib.lottie_animation_from_data(text.encode(), key.encode(), b"")
        self.assertTrue(anim, "rlottie refused the animation")
        self.addCleanup(self.lib.lottie_animation_destroy, anim)
        return anim

    def render(self, anim, frame):
        w, h = ctypes.c_size_t(), ctypes.c_size_t()
        self.lib.lottie_animation_get_size(anim, ctypes.byref(w), ctypes.byref(h))
        buf = (ctypes.c_uint32 * (w.value * h.value))()
        self.lib.lottie_animation_render(anim, frame, buf, w.value, h.value, w.value * 4)
        return w.value, h.value, list(buf)

    @staticmethod
    def alpha_centroid_y(w, h, px):
        total = sum(p >> 24 for p in px)
        return sum((i // w) * (p >> 24) for i, p in enumerate(px)) / total if total else None

    def test_wave_loads_renders_and_moves(self):
        text = read(LOTTIE).decode()
        anim = self.load(text, "wave")
        w, h, f0 = self.render(anim, 0)
        self.assertEqual((w, h), (72, 16))
        self.assertEqual(self.lib.lottie_animation_get_totalframe(anim), BY_PATH[LOTTIE]["frames"])
        _, _, f15 = self.render(anim, 15)
        self.assertTrue(any(p >> 24 for p in f0))
        self.assertNotEqual(f0, f15)

    def test_wave_offset_slot_moves_the_wave(self):
        # Apply the Lottie Player's override the way a slot override does: the slot's value
        # replaces the property bound to it by "sid".
        text = read(LOTTIE).decode()
        doc = json.loads(text)
        self.assertIn("wave_offset", doc["slots"])
        override_text = '{ "%s": {  "p": {   "a": 0,   "k": [     %f,     %f   ]}}}' % (
            "wave_offset", 0.0, 3.0)
        override = json.loads(override_text)["wave_offset"]["p"]

        def apply(node):
            if isinstance(node, dict):
                if node.get("sid") == "wave_offset":
                    node.clear()
                    node.update(override)
                    node["sid"] = "wave_offset"
                    return 1
                return sum(apply(v) for v in node.values())
            if isinstance(node, list):
                return sum(apply(v) for v in node)
            return 0

        self.assertEqual(apply(doc), 1)
        base = self.render(self.load(text, "base"), 0)
        moved = self.render(self.load(json.dumps(doc), "moved"), 0)
        dy = self.alpha_centroid_y(*moved) - self.alpha_centroid_y(*base)
        self.assertAlmostEqual(dy, 3.0, delta=0.6)


def pem_blocks(data):
    """The certificates of a PEM text, each as its base64 body without line breaks."""
    return {re.sub(rb"\s+", b"", m) for m in
            re.findall(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", data, re.S)}


class OtherFilesTest(unittest.TestCase):
    def test_web_index_names_the_device(self):
        page = read(WWW_INDEX).decode()
        self.assertIn("<title>ZOLT Bar</title>", page)
        for ref in re.findall(r'(?:href|src)="([^":]+)"', page):
            self.assertIn("/ext/apps_assets/web_server/www/" + ref, BY_PATH)

    def test_ca_bundle_holds_the_public_roots_and_no_local_addition(self):
        data = read(CA_BUNDLE)
        mozilla = "/usr/share/ca-certificates/mozilla"
        shipped = set()
        for name in os.listdir(mozilla):
            if name.endswith(".crt"):
                with open(os.path.join(mozilla, name), "rb") as f:
                    shipped |= pem_blocks(f.read())
        self.assertEqual(pem_blocks(data), shipped)
        self.assertGreater(len(shipped), 10)
        self.assertNotIn(b"PRIVATE KEY", data)
        # What the machine added to its own bundle (a private CA of the build machine) stays out.
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            local = pem_blocks(f.read()) - shipped
        self.assertEqual(local & pem_blocks(data), set())


if __name__ == "__main__":
    unittest.main()
