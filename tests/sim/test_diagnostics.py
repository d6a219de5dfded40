"""The diagnostic test applications, opened as the owner opens them (Settings, "Debug apps",
the row) and checked on both displays, in the log, in the sound played, in the files they
write and in what the co-processor's shell received."""

import array
import json
import os
import re
import time
import unittest

from zoltsim import (DEBUG_APPS, Anim, ShellClient, Simulator, asset_path, back_views, glass_of,
                     matched_frame, open_debug_app, press_until, read_lines, read_sound, read_text,
                     usb_forward_port, wait_for)
from test_system_apps import shows

BACK_TEXT = "cubic_12"
FRONT_TEXT = "tiny5_8"


def lit_mask(image):
    return [max(p) > 0 for p in image.getdata()]


def played(data):
    path = os.path.join(data, "audio", "capture.raw")
    return list(read_sound(path)) if os.path.exists(path) else []


class Diagnostics(unittest.TestCase):
    options = ()

    def setUp(self):
        self.sim = Simulator("--no-default-forwards", *self.options, data=self.data_folder(),
                             switch="status")
        self.addCleanup(self.sim.close)

    def data_folder(self):
        return None

    def shot(self, display, *flags):
        """A settled capture, or a plain one when the display keeps changing (the display tests
        redraw every 16 ms, which on a starved machine can keep two captures from agreeing)."""
        try:
            return self.sim.settled_capture(display, *flags, timeout=5)
        except AssertionError:
            return self.sim.capture(display, *flags)

    def open(self, name):
        mark = self.sim.mark()
        open_debug_app(self.sim, DEBUG_APPS.index(name), name)
        self.mark = mark
        # The loader's start line: the application's own lines follow it.
        lines = self.sim.stderr().splitlines()
        self.started = next(i for i in range(mark, len(lines))
                            if "[Loader] \x1b[0mStarting %s" % name in lines[i])

    def back_reads(self, text, timeout=30, dark_on_light=False):
        found = wait_for(lambda: shows(self.shot("back"), text, BACK_TEXT,
                                       dark_on_light=dark_on_light), timeout=timeout)
        self.assertTrue(found, "%r not on the back display" % text)

    def front_lines(self):
        # A plain capture: a test redrawing every 16 ms may never give two equal ones in a row
        # on a starved machine; the callers poll.
        return read_lines(self.sim.capture("front", "--raw"), FRONT_TEXT)

    def key(self, *words, display="back"):
        """A key whose effect shows on `display`."""
        before = self.shot(display)
        press_until(self.sim, words,
                    lambda: self.shot(display).tobytes() != before.tobytes())

    def exit_by(self, *words):
        mark = self.sim.mark()
        press_until(self.sim, words, lambda: self.sim.has_line("App returned", mark))
        return mark


class DisplayTests(Diagnostics):
    def front_matches(self, want):
        """The front raw capture lit exactly where `want(x, y)` holds, in pure red."""
        def check():
            image = self.sim.capture("front", "--raw")
            pixels = list(image.getdata())
            for y in range(16):
                for x in range(72):
                    r, g, b = pixels[y * 72 + x]
                    if want(x, y) != (r > 0) or g or b:
                        return False
            return True
        return wait_for(check, timeout=15)

    def test_front_display_patterns_and_power(self):
        self.open("FrontDisplayTest")
        self.back_reads("Pattern: Chess")
        self.back_reads("Color: Red")
        self.assertTrue(self.front_matches(lambda x, y: (x // 4) % 2 == (y // 4) % 2))
        self.key("key", "ok", "short")
        self.back_reads("Pattern: Horizontal")
        self.assertTrue(self.front_matches(lambda x, y: y % 2 == 0))
        # (Ok only: a Short Start that a starved simulator reads as long switches the matrix off.)
        self.key("key", "ok", "short")
        self.assertTrue(self.front_matches(lambda x, y: x % 2 == 0))
        self.key("key", "ok", "short")
        self.assertTrue(self.front_matches(lambda x, y: True))
        self.key("key", "ok", "short")
        self.assertTrue(self.front_matches(lambda x, y: x < 12 or 24 <= x < 36 or 48 <= x < 60))
        self.key("key", "ok", "short")
        self.key("key", "ok", "short")
        self.back_reads("Pattern: Frame")
        self.assertTrue(self.front_matches(lambda x, y: x in (0, 71) or y in (0, 15)))
        # Encoder down: the next colour.
        self.sim.ok("encoder", "-1")
        self.back_reads("Color: Green")
        # Long Start: the matrix goes dark and stays dark while the test runs.
        press_until(self.sim, ("key", "start", "long"),
                    lambda: not any(lit_mask(self.shot("front", "--raw"))))
        self.key("key", "ok", "short")
        self.back_reads("Pattern: Gradient")
        time.sleep(1)
        self.assertFalse(any(lit_mask(self.shot("front", "--raw"))))
        self.exit_by("key", "back", "short")
        self.assertTrue(wait_for(lambda: any(lit_mask(self.shot("front", "--raw"))),
                                 timeout=30), "the front stayed dark after the test")

    def back_is(self, want):
        def check():
            got = [p[0] for p in self.sim.capture("back").getdata()]
            return got == [want(i % 160, i // 160) for i in range(160 * 80)]
        return wait_for(check, timeout=15)

    def test_back_display_patterns(self):
        self.open("BackDisplayTest")
        self.assertTrue(self.back_is(lambda x, y: 255), "not white")
        def front_names(*texts):
            lines = " ".join(self.front_lines())
            return all(t in lines for t in texts)
        self.assertTrue(wait_for(lambda: front_names("Color: 100%", "Pattern: Fill")),
                        self.front_lines())
        # Sixteen steps darker come round to the start again.
        for _ in range(4):
            for _ in range(4):
                self.sim.ok("encoder", "-1")
            time.sleep(0.3)
        self.assertTrue(wait_for(lambda: front_names("Color: 100%")))
        self.assertTrue(self.back_is(lambda x, y: 255))
        for _ in range(3):
            self.key("encoder", "-1")
        c = 3
        grey = lambda i: (15 - i) * 17
        expected = [
            lambda x, y: grey(c),
            lambda x, y: grey(15 - c),
            lambda x, y: grey(c) if (x // 16 + y // 16) % 2 == 0 else 0,
            lambda x, y: grey(x // 10) if x // 10 >= c else 0,
            lambda x, y: grey(y // 5) if y // 5 >= c else 0,
            lambda x, y: grey(x // 10) if 15 - x // 10 > c else 0,
            lambda x, y: grey(y // 5) if 15 - y // 5 > c else 0,
        ]
        for index, want in enumerate(expected):
            if index:
                self.key("key", "ok", "short")
            self.assertTrue(self.back_is(want), "pattern %d" % index)
            if index == 3:
                # The gradient's levels 0 to 12 on the glass: each through the firmware's
                # grey-scale table at the panel's contrast (level 1 as dark as 0).
                levels, glass, contrast = back_views(self.sim)
                self.assertEqual(glass.tobytes(), glass_of(levels, contrast))
                self.assertEqual(len(set(glass.getdata())), 12)
        self.exit_by("key", "back", "short")


class MediaTests(Diagnostics):
    def test_animation_player_shows_the_test_animation(self):
        self.open("AnimationPlayer")
        self.back_reads("Running animation")
        anim = Anim(asset_path("/ext/animations/test.anim"))
        frames = [bytes(c for row in f for p in row for c in (p[2], p[1], p[0]))
                  for f in anim.frames]
        seen = set()
        deadline = time.time() + 30
        while time.time() < deadline and len(seen) < 2:
            match = matched_frame(self.sim.capture("front", "--raw"), frames)
            if match is not None:
                seen.add(match)
            time.sleep(0.1)
        self.assertGreaterEqual(len(seen), 2, "the front did not play the animation")
        self.exit_by("key", "back", "short")

    def test_animation_player_without_its_file(self):
        os.remove(os.path.join(self.sim.data, "ext", "animations", "test.anim"))
        self.open("AnimationPlayer")
        self.sim.wait_line("[AnimationPlayer] \x1b[0mFailed to load animation", start=self.mark - 5)
        self.back_reads("Failed to load animation")
        self.exit_by("key", "back", "short")

    def wave_row(self, seconds=4):
        """The mean row of the lit pixels over captures spread across the animation."""
        total = count = 0
        deadline = time.time() + seconds
        while time.time() < deadline:
            pixels = list(self.sim.capture("front", "--raw").getdata())
            for i, p in enumerate(pixels):
                if max(p) > 40:
                    total += i // 72
                    count += 1
            time.sleep(0.05)
        self.assertGreater(count, 0)
        return total / count

    def test_lottie_player_moves_its_slot(self):
        self.open("Lottie Player")
        self.back_reads("Playing animation:")
        before = self.wave_row()
        for _ in range(10):
            self.sim.ok("encoder", "+1")
            time.sleep(0.1)
        time.sleep(1)
        after = self.wave_row()
        self.assertAlmostEqual(after - before, 2, delta=0.6)
        self.assertFalse(self.sim.has_line("Failed to override slot"))
        self.exit_by("key", "back", "short")

    def press(self, key):
        self.sim.ok("key", key, "press")
        self.sim.ok("key", key, "release")

    def test_sound_plays_the_chosen_sounds(self):
        folder = os.path.join(self.sim.data, "ext", "sound", "START")
        # A file that is no sound and a folder: the list holds the sounds only.
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a sound")
        os.makedirs(os.path.join(folder, "more.snd.d"), exist_ok=True)
        start = [n for n in os.listdir(folder) if n.endswith(".snd")]
        self.assertGreaterEqual(len(start), 2, start)
        self.open("Sound")
        self.back_reads("START", dark_on_light=True)  # the focused row
        self.back_reads("Hold 'Back' to exit")
        self.sim.ok("audio", "volume", "1")
        self.sim.ok("audio", "clear")
        # Press of Start plays the selected START sound, sample for sample.
        self.press("start")
        shown = [s for s in start if shows(self.shot("back"), s[:-4], BACK_TEXT,
                                           dark_on_light=True)]
        self.assertEqual(len(shown), 1, "the START name on the back display")
        def sound_of(name):
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            # The first samples tell the files apart; on a starved machine later ones can come
            # late, which the audio service's own tests judge.
            return [int.from_bytes(data[i:i + 2], "little", signed=True)
                    for i in range(0, min(len(data), 512), 2)]
        sound = sound_of(shown[0])
        self.assertTrue(wait_for(lambda: len(played(self.sim.data)) >= len(sound)))
        self.assertEqual(played(self.sim.data)[:len(sound)], sound)
        # The next START entry, chosen in the list, is what Start plays from then on. A Short
        # Start opens the focused row's edit as Ok does, so the press above may have opened it;
        # each step is sent once and waited for, as a step sent again would undo the last.
        def editing():
            return not shows(self.shot("back"), "START", BACK_TEXT, dark_on_light=True)
        if not editing():
            self.sim.ok("key", "ok", "short")
            self.assertTrue(wait_for(editing, timeout=10), "the edit of the START row")

        def chosen():
            names = [s for s in start if s != shown[0] and
                     shows(self.shot("back"), s[:-4], BACK_TEXT, dark_on_light=True)]
            return names if len(names) == 1 else None
        # The medium's listing order decides whether the first entry is the last one, where a
        # step up changes nothing: then a step down reaches the other.
        self.sim.ok("encoder", "+1")
        second = wait_for(chosen, timeout=5)
        if not second:
            self.sim.ok("encoder", "-1")
            second = wait_for(chosen, timeout=10)
        self.assertTrue(second, "another START name on the back display")
        self.sim.ok("key", "back", "short")
        self.back_reads("START", dark_on_light=True)  # the row focused again, the edit left
        self.sim.ok("audio", "clear")
        self.press("start")
        sound = sound_of(second[0])
        self.assertNotEqual(sound, sound_of(shown[0]))
        self.assertTrue(wait_for(lambda: len(played(self.sim.data)) >= len(sound)))
        self.assertEqual(played(self.sim.data)[:len(sound)], sound)
        # Long Back plays the BACK sound, then ends the application.
        self.sim.ok("audio", "clear")
        mark = self.sim.mark()
        press_until(self.sim, ("key", "back", "long"), lambda: self.sim.has_line("App returned", mark))
        back = [list(read_sound(asset_path("/ext/sound/BACK/" + n)))[:1024]
                for n in os.listdir(os.path.join(self.sim.data, "ext", "sound", "BACK"))
                if n.endswith(".snd")]
        # A Long press sent again while the application was ending starts the sound again: the
        # whole beginning of it is somewhere in the capture.
        def heard(samples):
            taken = array.array("h", played(self.sim.data)).tobytes()
            return array.array("h", samples).tobytes() in taken
        self.assertTrue(wait_for(lambda: any(heard(b) for b in back)))

    def test_sound_with_an_empty_ok_folder(self):
        folder = os.path.join(self.sim.data, "ext", "sound", "OK")
        for name in os.listdir(folder):
            if name.endswith(".snd"):
                os.remove(os.path.join(folder, name))
        self.open("Sound")
        self.back_reads("No data")
        self.sim.ok("audio", "clear")
        self.press("ok")
        time.sleep(2)
        self.assertFalse(any(played(self.sim.data)))
        self.exit_by("key", "back", "long")

    def test_light_sensor_readings(self):
        self.sim.ok("lux", "2000")
        out = self.sim.ok("lux")
        counts = re.search(r"counts (\d+)/(\d+)", out)
        self.open("LightSensorTest")
        self.back_reads("600nm: %s" % counts.group(1))
        self.back_reads("840nm: %s" % counts.group(2))
        # The mean runs over the readings before the change too: it reaches the new level once
        # its window has passed.
        for label in ("Lux instant", "Lux mean"):
            seen = []

            def reached(label=label):
                seen.append(self.back_number(label))
                return seen[-1] is not None and abs(seen[-1] - 2000) <= 2

            wait_for(reached, timeout=60, step=0.5)
            self.assertIsNotNone(seen[-1], label)
            self.assertAlmostEqual(seen[-1], 2000, delta=2, msg=(label, seen[-5:]))
        self.back_reads("Light level:")
        self.exit_by("key", "back", "short")


    def back_number(self, label):
        """The number after "<label>: " on the back display, or None."""
        image = self.shot("back")
        for top in range(0, 74, 2):
            text = read_text(image, BACK_TEXT, (0, top, 150, min(80, top + 14)))
            m = re.search(re.escape(label) + r": (-?\d+\.\d\d)", text)
            if m:
                return float(m.group(1))
        return None


class PowerTests(Diagnostics):
    def front_config(self):
        path = os.path.join(self.sim.data, "ext", "apps_data", "front_display", "config.json")
        with open(path) as f:
            return json.load(f)["brightness"]

    def to_item(self, index):
        if index:
            self.key("encoder", "+%d" % index)
        self.key("key", "ok", "short")

    def test_info_and_the_white_canvas(self):
        self.open("Power")
        self.back_reads("Info")
        self.to_item(2)
        battery = re.search(r"(\d+)\.\d% (\d+)mV", self.sim.ok("battery"))
        volts = "%.2fV" % (int(battery.group(2)) / 1000)
        self.back_reads("BAT: " + volts[:3])
        self.back_reads("Idle %s%%" % battery.group(1))
        self.back_reads("USB: 0.00V 0.00A")
        # Short Ok: white at full brightness; Short Back: the setting comes back.
        before = wait_for(lambda: os.path.exists(os.path.join(
            self.sim.data, "ext", "apps_data", "front_display", "config.json")) and self.front_config(),
            timeout=5) or 255
        press_until(self.sim, ("key", "ok", "short"),
                    lambda: all(p == (255, 255, 255) for p in
                                self.shot("front", "--raw").getdata()))
        self.assertTrue(wait_for(lambda: self.front_config() == 100))
        self.key("key", "back", "short", display="front")
        self.assertTrue(wait_for(lambda: self.front_config() == before))
        self.back_reads("BAT: " + volts[:3])
        self.key("key", "back", "short")
        self.exit_by("key", "back", "short")

    def test_off_with_usb_power_does_nothing(self):
        self.sim.ok("usb", "on", "5v")
        self.open("Power")
        self.back_reads("Off", dark_on_light=True)
        mark = self.sim.mark()
        self.sim.ok("key", "ok", "short")
        time.sleep(3)
        self.assertFalse(self.sim.has_line("Startup complete", mark))
        self.assertEqual(self.sim.proc.poll(), None)
        self.exit_by("key", "back", "short")

    def test_reboot_restarts_the_device(self):
        self.open("Power")
        self.back_reads("Reboot")
        self.key("encoder", "+1")
        mark = self.sim.mark()
        press_until(self.sim, ("key", "ok", "short"),
                    lambda: self.sim.has_line("Startup complete", mark), timeout=30, restarts=True)


class PerTests(Diagnostics):
    def lines(self):
        return self.sim.ok("radio", "per", "lines")

    def counters(self, names):
        """The status label's counters, read off the back display."""
        image = self.shot("back")
        out = {}
        for top in range(0, 74, 2):
            text = read_text(image, BACK_TEXT, (0, top, 150, min(80, top + 14)))
            for name in names:
                m = re.search(r"%s (-?\d+)" % name, text)
                if m:
                    out[name] = int(m.group(1))
        return out if len(out) == len(names) else None

    def edit_mode_to_rx(self, tag):
        mark = self.sim.mark()
        self.key("encoder", "+1")  # "Mode"
        self.key("key", "ok", "short")
        self.key("encoder", "+1")  # Rx
        self.sim.wait_line("[%s] \x1b[0mMode set: Rx" % tag, start=mark)
        self.key("key", "back", "short")

    def long_start_until(self, text):
        mark = self.sim.mark()
        press_until(self.sim, ("key", "start", "long"), lambda: self.sim.has_line(text, mark),
                    timeout=20)
        return mark

    def test_ble_rx_counts_and_restarts(self):
        for words in (("loss", "10"), ("rate", "1000"), ("rssi", "-62")):
            self.sim.ok("radio", "per", *words)
        self.open("Ble PER Test")
        self.back_reads("Mode Work", dark_on_light=True)
        self.edit_mode_to_rx("BlePerTest")
        self.long_start_until("[BlePerTest] \x1b[0mInit test")
        names = ("CrcPassCnt", "CrcFallCnt", "Rssi")

        def consistent():
            c = self.counters(names)
            return c if c and c["CrcPassCnt"] >= 1800 and c["CrcPassCnt"] % 900 == 0 and \
                c["CrcFallCnt"] * 9 == c["CrcPassCnt"] and c["Rssi"] == -62 else None
        self.assertTrue(wait_for(consistent, timeout=60), self.counters(names))
        self.assertIn("ble_per_test | channel 0 | phy_rate 1 | payload_len 32 | payload_type 0 | "
                      "mode 0 | hopping 0 | tx_power 127 | rx", self.lines())
        self.assertIn("running rx", self.sim.ok("radio", "per"))
        self.long_start_until("[BlePerTest] \x1b[0mStop test")
        self.assertTrue(wait_for(lambda: self.lines().endswith("| stop")), self.lines())
        self.assertIn("running stopped", self.sim.ok("radio", "per"))
        self.back_reads("Hopping")  # the list is back
        # Back leaves the co-processor's test application, then the device restarts.
        mark = self.sim.mark()
        press_until(self.sim, ("key", "back", "short"),
                    lambda: self.sim.has_line("[BlePerTest] \x1b[0mExit test", mark), restarts=True)
        self.sim.wait_line("Startup complete", timeout=60, start=mark)

    def test_wifi_tx_then_rx(self):
        self.open("WiFi PER Test")
        self.back_reads("Mode Work", dark_on_light=True)
        self.long_start_until("[WifiPerTest] \x1b[0mStart test")
        self.assertTrue(wait_for(lambda: "running tx" in self.sim.ok("radio", "per")))
        self.assertTrue(self.lines().endswith(
            "wifi_rf_test | set_power 127 | set_rate 6 | set_channel 1 | set_mode burst | tx_start"),
            self.lines())
        self.long_start_until("[WifiPerTest] \x1b[0mStop test")
        self.assertTrue(wait_for(lambda: self.lines().endswith("tx_start | tx_stop | exit")),
                        self.lines())
        self.assertIn("application none", self.sim.ok("radio", "per"))
        self.back_reads("Mode Work", dark_on_light=True)  # the list is back
        self.edit_mode_to_rx("WifiPerTest")
        self.sim.ok("radio", "per", "loss", "20")
        self.long_start_until("[WifiPerTest] \x1b[0mStart test")
        self.assertTrue(wait_for(lambda: "running rx" in self.sim.ok("radio", "per")))
        self.assertTrue(self.lines().endswith("set_mode burst | rx 1000"), self.lines())

        def consistent():
            c = self.counters(("CrcPassCnt", "CrcFallCnt", "Rssi"))
            return c if c and c["CrcPassCnt"] >= 800 and c["CrcFallCnt"] * 4 == c["CrcPassCnt"] \
                and c["Rssi"] == -55 else None
        self.assertTrue(wait_for(consistent, timeout=60))
        self.long_start_until("[WifiPerTest] \x1b[0mStop test")
        self.assertTrue(wait_for(lambda: self.lines().endswith("rx 1000 | tx_stop | exit")),
                        self.lines())
        self.exit_by("key", "back", "short")

    def test_a_silent_shell_fails_the_start(self):
        self.sim.ok("radio", "per", "silent", "on")
        self.open("WiFi PER Test")
        self.back_reads("Mode Work", dark_on_light=True)
        mark = self.long_start_until("[WifiPerTest] \x1b[0mStart test failed")
        self.assertFalse(self.sim.has_line("[WifiPerTest] \x1b[0mStart test\n", mark))
        self.back_reads("Mode Work", dark_on_light=True)
        # The failed start ends its client before the list takes a start again (a press before
        # that is not taken); the client's worker says so last.
        self.sim.wait_line("[WifiPerCli] \x1b[0mStop\n", timeout=30, start=mark)
        # The list still works and a second try fails the same way.
        self.long_start_until("[WifiPerTest] \x1b[0mStart test failed")
        self.exit_by("key", "back", "short")


    def start_and_run(self, app, tag, started, running):
        self.open(app)
        self.back_reads("Mode Work", dark_on_light=True)
        self.long_start_until("[%s] \x1b[0m%s" % (tag, started))
        self.assertTrue(wait_for(lambda: running in self.sim.ok("radio", "per")))
        self.assertTrue(wait_for(lambda: int(re.search(r"reports (\d+)", self.sim.ok("radio", "per"))
                                             .group(1)) >= 2), self.sim.ok("radio", "per"))

    def check_silence_ends_the_test(self, app, tag, started, failed, item, running):
        self.start_and_run(app, tag, started, running)
        # The co-processor's shell falls silent mid-test: no more reports, so the test ends as
        # a failed one and the list is back.
        mark = self.sim.mark()
        self.sim.ok("coproc", "shell", "fault", "mute")
        self.sim.wait_line("[%s] \x1b[0m%s" % (tag, failed), timeout=30, start=mark)
        self.assertTrue(self.sim.has_line("No report from the co-processor for 5000 ms", mark))
        self.back_reads(item, dark_on_light=item == "Mode Work")  # the focused row
        self.assertIsNone(self.sim.proc.poll())
        # Once it talks again, the next start enters its test application afresh and runs.
        self.sim.ok("coproc", "shell", "fault", "none")
        mark = self.long_start_until("[%s] \x1b[0m%s" % (tag, started))
        self.assertTrue(wait_for(lambda: running in self.sim.ok("radio", "per"), timeout=30),
                        self.sim.ok("radio", "per"))
        self.long_start_until("[%s] \x1b[0mStop test" % tag)
        self.assertFalse(self.sim.has_line("[%s] \x1b[0m%s" % (tag, failed), mark))

    def test_a_silent_coprocessor_ends_a_ble_test(self):
        self.check_silence_ends_the_test("Ble PER Test", "BlePerTest", "Init test", "Init test failed",
                                         "Hopping", "running tx")

    def test_a_silent_coprocessor_ends_a_wifi_test(self):
        self.check_silence_ends_the_test("WiFi PER Test", "WifiPerTest", "Start test",
                                         "Start test failed", "Mode Work", "running tx")

    def test_a_coprocessor_reset_during_a_test(self):
        self.start_and_run("WiFi PER Test", "WifiPerTest", "Start test", "running tx")
        mark = self.sim.mark()
        syncs = int(re.search(r"syncs (\d+)", self.sim.ok("link")).group(1))
        # The reset line pulled low from outside: the co-processor starts again at its shell's
        # top level and tells the device where its keys and the switch stand, which brings the
        # switch's application back and ends this one through the loader.
        self.sim.ok("chip", "drive", "PA4", "0")
        time.sleep(0.3)
        self.sim.ok("chip", "drive", "PA4", "z")
        self.assertTrue(wait_for(
            lambda: int(re.search(r"synchronised syncs (\d+)", self.sim.ok("link") + " synchronised syncs 0")
                        .group(1)) > syncs, timeout=60), self.sim.ok("link"))
        self.sim.wait_line("[Loader] \x1b[0mApp returned", timeout=30, start=mark)
        self.assertTrue(self.sim.has_line("[WifiPerTest] \x1b[0mStop test", mark))
        self.assertIn("application none", self.sim.ok("radio", "per"))
        self.sim.wait_line("[Loader] \x1b[0mStarting Settings", timeout=30, start=mark)
        self.assertIsNone(self.sim.proc.poll())
        self.assertFalse(self.sim.has_line("[CRASH]", mark))

class StorageBenchmarkTests(Diagnostics):
    options = ("--forward", "0:23")

    def test_benchmark_logs_its_speeds(self):
        self.open("StorageBenchmark")
        self.sim.wait_line("App returned", timeout=120, start=self.started)
        log = self.sim.stderr().splitlines()[self.started:]
        text = "\n".join(log)
        self.assertIn("SD card is alive", text)
        files = dirs = 0
        # The medium's own bookkeeping files (":index") are no files on the volume.
        for root, dnames, fnames in os.walk(os.path.join(self.sim.data, "ext")):
            dirs += len(dnames)
            files += len([n for n in fnames if not n.startswith(":")])
        total_files = int(re.search(r"Total files: (\d+)", text).group(1))
        total_dirs = int(re.search(r"Total directories: (\d+)", text).group(1))
        self.assertEqual(total_dirs, dirs)
        # The listing ran before the benchmark file of this run existed, or over the last one.
        self.assertIn(total_files, (files, files - 1))
        sizes = [512 * n for n in (1, 2, 5, 10, 50, 64, 128, 256)]
        writes = [int(m) for m in re.findall(r"Write (\d+) bytes took [\d.]+ ms, speed", text)]
        reads = [int(m) for m in re.findall(r"Read (\d+) bytes took [\d.]+ ms, speed", text)]
        self.assertEqual(writes, sizes)
        self.assertEqual(reads, sizes)
        self.assertNotIn("mismatch", text)
        with open(os.path.join(self.sim.data, "ext", "benchmark.bin"), "rb") as f:
            data = f.read()
        self.assertEqual(data, bytes(i % 256 for i in range(131072)) * 10)

    def speeds(self):
        """Each run's speeds in KiB/s by operation and buffer size."""
        self.sim.wait_line("App returned", timeout=300, start=self.started)
        text = "\n".join(self.sim.stderr().splitlines()[self.started:])
        found = re.findall(r"(Write|Read) (\d+) bytes took [\d.]+ ms, speed ([\d.]+) KiB/s", text)
        return {(op, int(size)): float(speed) for op, size, speed in found}

    def test_speeds_follow_the_card_s_timing(self):
        # The eMMC runs 4-bit DDR at 40 MHz: a block is 512 + 18 clocks (13.25 us), each command
        # waits the card's 50 us access time. So 128 KiB move in 3.44 ms at best (37.2 MiB/s);
        # what the requests add on the host keeps the figure below that, never above it. On a
        # loaded host that share grows without bound: the floor only says the card's time counts.
        self.open("StorageBenchmark")
        normal = self.speeds()
        best = 131072 / 1024 / (50e-6 + 256 * 530 / 40e6)
        slowdown = float(os.environ.get("ZOLT_TEST_SLOWDOWN", "1"))
        for op in ("Write", "Read"):
            self.assertLess(normal[(op, 131072)], best, normal)
            self.assertGreater(normal[(op, 131072)], best / 12 / slowdown, normal)
            # Small buffers pay the access time per request, large ones the bus.
            self.assertLess(normal[(op, 512)], normal[(op, 131072)] / 2, normal)
        # A card ten times slower: the figures follow it. The host's share of each request is
        # not stretched, so the slow figures lie nearer the card's own.
        self.sim.ok("sd_card", "fault", "slow", "10")
        mark = self.sim.mark()
        with ShellClient(usb_forward_port(self.sim, 23)) as shell:
            shell.run("loader open StorageBenchmark")
        self.sim.wait_line("[Loader] \x1b[0mStarting StorageBenchmark", timeout=60, start=mark)
        self.started = next(i for i, l in enumerate(self.sim.stderr().splitlines())
                            if i >= mark and "Starting StorageBenchmark" in l)
        slow = self.speeds()
        for op in ("Write", "Read"):
            self.assertLess(slow[(op, 131072)], best / 10, slow)
            self.assertGreater(slow[(op, 131072)], best / 20 / slowdown, slow)
            self.assertGreater(normal[(op, 131072)] / slow[(op, 131072)], 2, (normal, slow))
        self.assertNotIn("mismatch", self.sim.stderr())

    def test_a_dead_card(self):
        # A volume that does not mount; the shell starts the benchmark (Settings needs "/ext").
        self.sim.ok("sd_card", "damage", "ext")
        self.sim.reset(timeout=60)
        self.mark = self.sim.mark()
        with ShellClient(usb_forward_port(self.sim, 23)) as shell:
            shell.run("loader open StorageBenchmark")
        self.sim.wait_line("[Loader] \x1b[0mStarting StorageBenchmark", timeout=60, start=self.mark)
        started = next(i for i, l in enumerate(self.sim.stderr().splitlines())
                       if i >= self.mark and "Starting StorageBenchmark" in l)
        self.sim.wait_line("App returned", timeout=60, start=started)
        lines = [l for l in self.sim.stderr().splitlines()[started:] if "[StorageBenchmark]" in l]
        self.assertEqual(len(lines), 1, self.sim.stderr()[-3000:])
        self.assertIn("SD card is dead", lines[0])

    def test_the_switch_ends_it(self):
        self.open("StorageBenchmark")
        self.sim.wait_line("SD card is alive", start=self.started)
        self.sim.ok("switch", "apps")
        self.sim.wait_line("App returned", timeout=60, start=self.started)
        self.sim.wait_line("[Loader] \x1b[0mStarting AppsMenu", timeout=60, start=self.started)


if __name__ == "__main__":
    unittest.main()
