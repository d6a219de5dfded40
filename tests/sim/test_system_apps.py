"""The applications of the mode switch's positions and the diagnostic applications, reached as
the owner reaches them: the switch, the keys and the encoder; checked on both displays, in the
log, in the sound played and in the settings files."""

import json
import os
import re
import unittest

from zoltsim import (DEBUG_APPS, Anim, Simulator, asset_path, changed_capture, matched_frame,
                     open_debug_app, press_until, read_sound, read_text, wait_for)


def audio_capture(data):
    """The samples played so far (none before the first sound)."""
    path = os.path.join(data, "audio", "capture.raw")
    return read_sound(path) if os.path.exists(path) else []

BACK_TEXT = "cubic_12"
TITLE = "ark_regular_20"


def lit(image):
    return any(max(p) > 0 for p in image.getdata())


def shows(image, text, font, box=None, dark_on_light=False):
    """Whether `text` is written in one line of `image` (inside `box`, or in any band of it)."""
    if box:
        return text in read_text(image, font, box, dark_on_light)
    if text in read_text(image, font, None, dark_on_light):
        return True
    width, height = image.size
    return any(text in read_text(image, font, (left, top, width, min(height, top + 14)),
                                 dark_on_light)
               for top in range(0, height - 6, 3) for left in (0, width // 2, width * 5 // 8))


class SystemApps(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator("--no-default-forwards")
        self.addCleanup(self.sim.close)
        # The audio service starts with the others; its record answers once it runs.
        self.assertTrue(wait_for(lambda: self.sim.ctl("audio", "volume")[0] == 0))

    def start(self, position, name):
        mark = self.sim.mark()
        self.sim.ok("switch", position)
        self.sim.wait_line("[Loader] \x1b[0mStarting %s" % name, timeout=30, start=mark)

    def back_reads(self, text, font=BACK_TEXT, box=None, dark_on_light=False, timeout=30):
        found = wait_for(lambda: shows(self.sim.settled_capture("back"), text, font, box,
                                       dark_on_light), timeout=timeout)
        self.assertTrue(found, "%r not on the back display" % text)

    def key(self, *words):
        """A key or encoder step whose effect shows on the back display."""
        before = self.sim.settled_capture("back")
        if words[0] == "encoder":
            self.sim.ok(*words)
            return changed_capture(self.sim, "back", before)
        press_until(self.sim, words,
                    lambda: self.sim.settled_capture("back").tobytes() != before.tobytes())
        return self.sim.settled_capture("back")

    def long_back_until(self, text, mark):
        press_until(self.sim, ("key", "back", "long"), lambda: self.sim.has_line(text, mark),
                    timeout=10)

    def data_file(self, path):
        with open(os.path.join(self.sim.data, path)) as f:
            return json.load(f)

    def test_apps_menu(self):
        self.start("apps", "AppsMenu")
        self.back_reads("APPS", TITLE)
        mark = self.sim.mark()
        self.key("key", "ok", "short")
        # Inside the placeholder's frame, which the descender of "g" touches.
        self.back_reads("soon...", box=(26, 48, 122, 69))
        self.assertTrue(lit(self.sim.settled_capture("front", "--raw")))
        self.key("key", "back", "short")
        self.back_reads("APPS", TITLE)
        # Back on the title card changes nothing: the application keeps running.
        self.sim.ok("key", "back", "short")
        self.sim.ok("key", "back", "short")
        self.back_reads("APPS", TITLE)
        self.assertFalse(self.sim.has_line("App returned", mark))

    def test_status_shows_the_keepout_label_with_red_lights(self):
        self.start("status", "Custom")
        self.back_reads("SETUP")
        # The keep-out label loops on the front and in the back card's mirror: neither display
        # settles while it shows.
        press_until(self.sim, ("key", "ok", "short"),  # START
                    lambda: "static_color r 150 g 0 b 0" in self.sim.ok("lights"))
        frames = Anim(asset_path("/ext/apps_assets/custom/animations/keepout_label_72x16.anim"))
        raw = [bytes(c for row in f for p in row for c in (p[2], p[1], p[0])) for f in frames.frames]
        self.assertTrue(wait_for(lambda: matched_frame(self.sim.capture("front", "--raw"), raw)
                                 is not None), "the front does not show the keep-out label")
        # The card's header, dark on its light bar, between the arrows.
        self.assertTrue(wait_for(lambda: "ACTIVE" in read_text(self.sim.capture("back"), "tiny5_8",
                                                               (55, 6, 105, 20), True)),
                        "no ACTIVE on the back card")
        press_until(self.sim, ("key", "back", "short"), lambda: "off" in self.sim.ok("lights"))
        self.assertIn("static_color r 150 g 0 b 0", self.sim.ok("lights", "history", "20"))
        self.back_reads("SETUP")
        # Back on Start ends the application; the desktop starts it again for the switch.
        mark = self.sim.mark()
        press_until(self.sim, ("key", "back", "short"), lambda: self.sim.has_line("App returned", mark))
        self.sim.wait_line("[Loader] \x1b[0mStarting Custom", timeout=30, start=mark)

    def test_soft_off_sleeps_the_back_display_until_the_switch_leaves(self):
        self.start("off", "Software Power Off")
        self.assertTrue(wait_for(lambda: not lit(self.sim.settled_capture("back"))),
                        "the back display did not go dark")
        frames = Anim(asset_path("/ext/apps_assets/soft_off/animations/turn_off_72x16.anim"))
        last = len(frames.frames) - 1
        raw = [bytes(c for row in f for p in row for c in (p[2], p[1], p[0])) for f in frames.frames]

        def on_last_frame():
            return matched_frame(self.sim.settled_capture("front", "--raw"), raw) == last \
                or self.sim.settled_capture("front", "--raw").tobytes() == bytes(
                    c for row in frames.frames[last] for p in row for c in p)
        self.assertTrue(wait_for(on_last_frame), "the front did not rest on the last frame")
        front = self.sim.settled_capture("front", "--raw")
        back = self.sim.settled_capture("back")
        for words in (("key", "ok", "short"), ("key", "back", "short"), ("encoder", "+1")):
            self.sim.ok(*words)
        self.assertEqual(self.sim.settled_capture("front", "--raw").tobytes(), front.tobytes())
        self.assertEqual(self.sim.settled_capture("back").tobytes(), back.tobytes())
        mark = self.sim.mark()
        self.sim.ok("switch", "apps")
        self.sim.wait_line("[Loader] \x1b[0mStarting AppsMenu", timeout=30, start=mark)
        self.back_reads("APPS", TITLE)

    def test_settings_sound_from_full_volume(self):
        self.sim.ok("audio", "volume", "1")
        self.start("settings", "Settings")
        self.back_reads("SETTINGS", TITLE)
        self.key("key", "ok", "short")
        self.back_reads("100%", dark_on_light=True)  # the focused row's value
        self.key("key", "ok", "short")  # Sound
        self.sim.ok("audio", "clear")
        self.key("encoder", "-1")
        self.back_reads("<95%>")
        self.assertTrue(wait_for(lambda: abs(self.data_file(
            "ext/apps_data/audio/audio.json")["volume"] - 0.95) < 1e-6))
        sound = read_sound(asset_path("/ext/apps_assets/settings/sounds/volume_change.snd"))
        expected = [int(abs(s) * 0.95 + 0.5) * (1 if s >= 0 else -1) for s in sound]
        self.assertTrue(wait_for(lambda: len(audio_capture(self.sim.data)) >= len(expected)))
        got = list(audio_capture(self.sim.data))
        start = next(i for i, s in enumerate(got) if s != 0)
        first = next(i for i, s in enumerate(expected) if s != 0)
        got = got[start - first:start - first + len(expected)]
        self.assertEqual(len(got), len(expected))
        self.assertLessEqual(max(abs(a - b) for a, b in zip(got, expected)), 1)
        # At 100 % Up is not the slider's: nothing plays.
        self.key("encoder", "+1")
        self.back_reads("<100%")  # the right arrow is dimmed at the maximum
        self.sim.ok("audio", "clear")
        self.sim.ok("encoder", "+1")
        press_until(self.sim, ("key", "ok", "short"),  # back to Main
                    lambda: shows(self.sim.settled_capture("back"), "100%", BACK_TEXT,
                                  dark_on_light=True))
        self.assertFalse(any(audio_capture(self.sim.data)))

    def test_settings_brightness_modes(self):
        self.start("settings", "Settings")
        self.back_reads("SETTINGS", TITLE)
        self.key("key", "ok", "short")
        self.key("encoder", "+1")
        self.back_reads("Auto", dark_on_light=True)
        self.key("key", "ok", "short")  # Brightness
        self.key("key", "ok", "short")  # edit Mode
        self.key("encoder", "-1")  # Manual
        self.assertTrue(wait_for(lambda: self.data_file(
            "ext/apps_data/back_display/config.json").get("brightness") == 47))
        self.assertTrue(wait_for(lambda: self.data_file(
            "ext/apps_data/front_display/config.json").get("brightness") == 60))
        self.key("encoder", "+1")  # Auto
        self.assertTrue(wait_for(lambda: self.data_file(
            "ext/apps_data/back_display/config.json").get("brightness") == 255))
        self.assertTrue(wait_for(lambda: self.data_file(
            "ext/apps_data/front_display/config.json").get("brightness") == 255))
        self.key("key", "ok", "short")
        self.key("key", "back", "short")
        self.back_reads("Auto", dark_on_light=True)

    def test_debug_apps_start_by_row(self):
        for name in ("About", "Clock", "Input Test", "Gui Test", "Dummy"):
            open_debug_app(self.sim, DEBUG_APPS.index(name), name)
            mark = self.sim.mark()
            if name == "Input Test":
                self.long_back_until("App returned", mark)
            else:
                press_until(self.sim, ("key", "back", "short"),
                            lambda: self.sim.has_line("App returned", mark))
            self.sim.wait_line("[Loader] \x1b[0mStarting Settings", timeout=30, start=mark)

    def back_shows(self, text):
        return lambda: shows(self.sim.settled_capture("back"), text, BACK_TEXT)

    def test_input_test_counts_and_keeps_the_switch(self):
        open_debug_app(self.sim, DEBUG_APPS.index("Input Test"), "Input Test")
        self.back_reads("Input Test")
        for count in (1, 2, 3):
            press_until(self.sim, ("key", "ok", "short"), self.back_shows("OK: %d   Start: 0" % count))
        press_until(self.sim, ("key", "start", "short"), self.back_shows("OK: 3   Start: 1"))
        self.sim.ok("encoder", "-2")
        self.back_reads("Encoder: -2")
        mark = self.sim.mark()
        self.sim.ok("switch", "apps")
        self.back_reads("Switch: InputKeyApps")
        press_until(self.sim, ("key", "back", "short"), self.back_shows("Switch: --"))
        self.back_reads("OK: 0   Start: 0")
        self.assertFalse(self.sim.has_line("[Loader] \x1b[0mStarting", mark))
        self.long_back_until("App returned", mark)
        # The moves while pinned were lost: the desktop starts Settings again, then follows the
        # switch once more.
        self.sim.wait_line("[Loader] \x1b[0mStarting Settings", timeout=30, start=mark)
        self.start("off", "Software Power Off")

    def test_dummy_plays_the_test_sound(self):
        open_debug_app(self.sim, DEBUG_APPS.index("Dummy"), "Dummy")
        self.back_reads("Hello There")
        self.sim.ok("audio", "volume", "1")
        self.sim.ok("audio", "clear")
        # The sound's first DMA half, sample for sample: on a starved machine a later half can
        # come late, which the audio service's own tests judge.
        sound = list(read_sound(asset_path("/ext/audio/test.snd")))[:2048]
        press_until(self.sim, ("key", "start", "short"),
                    lambda: len(audio_capture(self.sim.data)) >= len(sound), timeout=30)
        self.assertEqual(list(audio_capture(self.sim.data))[:len(sound)], sound)
        mark = self.sim.mark()
        press_until(self.sim, ("key", "back", "short"), lambda: self.sim.has_line("App returned", mark))


class ClockOnManualTime(unittest.TestCase):
    def test_time_advance_moves_the_shown_time(self):
        with Simulator("--manual-time", "--no-default-forwards") as sim:
            def advance_until(text, mark=0):
                for _ in range(100):
                    if sim.has_line(text, mark):
                        return
                    sim.ok("time", "advance", "100")
                sim.wait_line(text, timeout=5, start=mark)

            def step(*words):
                sim.ok(*words)
                for _ in range(5):
                    sim.ok("time", "advance", "100")

            mark = sim.mark()
            sim.ok("switch", "settings")
            advance_until("[Loader] \x1b[0mStarting Settings", mark)
            step("time", "advance", "1000")
            for words in (("key", "ok", "short"), ("encoder", "+2"), ("key", "ok", "short"),
                          ("encoder", "+1")):
                step(*words)
            mark = sim.mark()
            sim.ok("key", "ok", "short")
            advance_until("[Loader] \x1b[0mStarting Clock", mark)

            def shown():
                """The two lines of the back display's label: time, date."""
                step("time", "advance", "500")
                image = sim.settled_capture("back")
                lines = [read_text(image, BACK_TEXT, (0, top, 140, top + 14))
                         for top in range(0, 66, 1)]
                times = [t.strip() for t in lines if re.fullmatch(r" *\d\d:\d\d:\d\d", t)]
                dates = [t.strip() for t in lines if re.fullmatch(r" *\d\d-\d\d-\d+", t)]
                return (times[0], dates[0]) if times and dates else None
            first = wait_for(shown)
            self.assertTrue(first, "no time and date on the back display")
            self.assertRegex(first[1], r"^\d\d-\d\d-\d{4}$")
            h, m, s = (int(v) for v in first[0].split(":"))
            sim.ok("time", "advance", "61000")
            later = shown()
            h2, m2, s2 = (int(v) for v in later[0].split(":"))
            moved = ((h2 * 60 + m2) * 60 + s2) - ((h * 60 + m) * 60 + s)
            # The label is rewritten every 500 ms and shown() advances 500 ms more.
            self.assertIn(moved, (61, 62))


if __name__ == "__main__":
    unittest.main()
