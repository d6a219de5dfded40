"""The focus timer as its owner meets it through the simulator: the keys, both displays read
as text, the status lights and the speaker's capture, over a seeded settings file (demo mode
keeps intervals short)."""

import json
import os
import re
import time
import shutil
import unittest

import zoltsim
from zoltsim import (Anim, ShellClient, Simulator, ZOLT_SETTINGS, asset_path, audio_capture, log_tick,
                     matched_frame, prepare_data, read_bin, read_sound, read_text, usb_forward_port,
                     limit, zolt_settings)

Z = "/ext/apps_assets/zolt/"
DIGITS = "0123456789:"
# The front label sits right of the 40-pixel state word; its digits fill the top rows, above
# the LEFT under them (from row 10).
FRONT_LABEL = (40, 0, 72, 10)
# The back card's time, dark on the white card, left of "LEFT".
CARD_TIME = (0, 62, 160, 80)
TIMER = "[ZoltTimer] \x1b[0m"
WORK_ENDS = 14000
LIGHTS = {"off r 0 g 0 b 0": "Off", "static_color r 150 g 0 b 0": "Work",
          "static_color r 10 g 150 b 5": "Rest"}


def mmss(seconds):
    return "%02d:%02d" % (seconds // 60, seconds % 60)


def frame_bgr(anim, index):
    """A frame as the .anim file stores it: blue, green, red per pixel."""
    return bytes(v for row in anim.frames[index] for (r, g, b) in row for v in (b, g, r))


class ZoltCase(unittest.TestCase):
    """One simulator over a data folder seeded with a settings file, on manual time, with the
    application's start menu showing."""

    options = ("--manual-time",)

    def start(self, files=None, **settings):
        self.data = prepare_data({ZOLT_SETTINGS: zolt_settings(**settings), **(files or {})})
        self.addCleanup(shutil.rmtree, self.data, True)
        self.sim = Simulator(*self.options, data=self.data)
        self.addCleanup(self.sim.close)
        self.sim.advance_until("[Loader] \x1b[0mStarting Zolt")
        # The start menu slides in.
        self.sim.advance(1000)
        return self.sim

    def front(self):
        return self.sim.settled_capture("front", "--raw")

    def back(self):
        return self.sim.settled_capture("back")

    def front_label(self, image=None):
        return read_text(image or self.front(), "ark_numerals_regular_10", box=FRONT_LABEL,
                         chars=DIGITS)

    def front_showing(self, pattern):
        """The front capture once its label matches `pattern`, a regular expression or a test
        of the text (or the last capture after the bound)."""
        def shown(image):
            label = self.front_label(image)
            return pattern(label) if callable(pattern) else re.fullmatch(pattern, label)
        return self.sim.capture_showing("front", shown, "--raw")

    def front_label_showing(self, pattern):
        return self.front_label(self.front_showing(pattern))

    def card_time(self, image=None):
        """The digits before "LEFT" (which reads as unknown ink with digits only)."""
        text = read_text(image or self.back(), "cubic_12", box=CARD_TIME, dark_on_light=True,
                         chars=DIGITS)
        return re.match(r"[0-9:]*", text).group(0)

    def start_menu_shown(self):
        """The back menu of the Start scene: START selected (dark on its white row), SETUP."""
        image = self.back()
        return (read_text(image, "cubic_12", box=(20, 26, 130, 41), dark_on_light=True) ==
                "START" and "SETUP" in read_text(image, "cubic_12", box=(0, 46, 160, 64)))

    def choose_start(self):
        """Ok on START; returns the tick the engine started at (`pressed` the key's tick)."""
        mark = self.sim.mark()
        self.pressed = int(self.sim.ok("time").split()[-1])
        self.sim.ok("key", "ok", "short")
        return log_tick(self.sim.advance_until(TIMER + "Started", mark))

    def lights(self):
        return self.sim.ok("lights")

    def lights_history(self, start_tick=0):
        """The status-light presets sent since `start_tick`, oldest first."""
        out = self.sim.ok("lights", "history", "200")[3:]
        presets = []
        for item in out.split("; "):
            words = item.split()
            if len(words) >= 3 and int(words[1]) >= start_tick:
                presets.append(LIGHTS.get(" ".join(words[2:9]), " ".join(words[2:])))
        return presets

    def timer_log(self, start=0):
        """The engine's Info records since log line `start`, without their ticks."""
        return [line.split(TIMER, 1)[1].strip() for line in self.sim.lines[start:]
                if TIMER in line]

    def progress_count(self):
        """The "done/total" of the Progress scene, read while it shows (its bars animate)."""
        deadline = time.time() + 10
        while time.time() < deadline:
            text = read_text(self.sim.capture("front", "--raw"), "somybmp_7", box=(0, 0, 72, 9),
                             chars="0123456789/")
            found = re.search(r"\d+/\d+", text)
            if found:
                return found.group(0)
            time.sleep(0.05)
        self.fail("no count on the front display")

    def bar_row(self, image):
        """Row 15 from x 1: (pixels unlike the last one, the last one's colour)."""
        row = [image.getpixel((x, 15)) for x in range(1, 72)]
        trough = row[-1]
        return sum(1 for px in row if px != trough), trough

    def release_start(self):
        self.sim.ok("key", "start", "press")
        self.sim.advance(300)
        self.sim.ok("key", "start", "release")

    def wait_sound(self, name, at=0, timeout=30):
        """Waits until the speaker's capture holds the sound `name` at or after byte `at`;
        returns where it ends. The sound plays through a buffer of two halves of 2048 samples,
        refilled as each half ends: every half of the sound must come sample for sample and in
        order (a loaded host may replay a stale half between two, which this allows). The
        speaker keeps real time while manual time runs ahead, and sounds asked for in quick
        simulated succession play one after another in real time: the wait lasts while the
        speaker is playing, and ends `timeout` seconds after it last played a sample."""
        sound = read_sound(asset_path(Z + "sounds/" + name + ".snd")).tobytes()
        half = 2 * 2048
        parts = [sound[i:i + half] for i in range(0, len(sound), half)]
        deadline = time.time() + timeout
        hard_deadline = time.time() + limit(10 * timeout)
        played = -1
        while True:
            data = audio_capture(self.data).tobytes()
            if len(data) != played:
                played = len(data)
                deadline = min(hard_deadline, time.time() + timeout)
            pos, first = at, None
            for part in parts:
                found = data.find(part, pos)
                while found >= 0 and found % 2:
                    found = data.find(part, found + 1)
                if found < 0:
                    break
                first = found if first is None else first
                pos = found + len(part)
            else:
                # Stale halves between the parts, never more than the sound's own length.
                self.assertLessEqual(pos - first, 2 * len(sound), name)
                return pos
            if time.time() > deadline:
                self.fail("no whole %s after byte %d of the capture (%d bytes)"
                          % (name, at, len(data)))
            time.sleep(0.05)


class SimpleMode(ZoltCase):
    def test_a_five_minute_demo_interval_counts_sounds_and_ends_in_next(self):
        sim = self.start(mode="simple", time=5, enable_demo_mode=True)
        self.assertTrue(self.start_menu_shown())
        started = self.choose_start()
        remains = [300, 240, 180, 120, 60, 30, 15, 10, 5, 4, 3, 2, 1, 0]
        sounds = {3: "countdown_tick", 2: "countdown_tick", 1: "countdown_tick",
                  0: "countdown_finish"}
        heard = 0
        # The Select transition covers the first second.
        for k in range(1, len(remains)):
            sim.advance_to(started + k * 1000 + 500)
            front = self.front_showing(mmss(remains[k]))
            self.assertEqual(self.front_label(front), mmss(remains[k]), "tick %d" % k)
            # The bar has a preset only in Interval mode: the bottom row stays black.
            self.assertEqual({front.getpixel((x, 15)) for x in range(72)}, {(0, 0, 0)})
            if k in (1, 5, 10):
                self.assertEqual(self.card_time(), mmss(remains[k]))
                self.assertIn("static_color r 150 g 0 b 0", self.lights())
            if remains[k] in sounds:
                heard = self.wait_sound(sounds[remains[k]], heard)

        # One second after 00:00 the interval ends; a second later scene Next waits.
        mark = sim.mark()
        sim.advance_until(TIMER + "Current state: Work", mark)
        sim.advance(2500)
        self.assertIn("off", self.lights())
        self.wait_sound("session_completed", heard)
        anim = Anim(asset_path(Z + "animations/finish_waiting_72x16.anim"))

        # Pressing Start plays the last frames once; releasing goes back to the start menu.
        sim.ok("key", "start", "press")
        sim.advance(600)
        frames = [frame_bgr(anim, i) for i in range(len(anim.frames))]
        self.assertEqual(matched_frame(self.front(), frames), 185)
        sim.ok("key", "start", "release")
        sim.advance(1000)
        self.assertTrue(self.start_menu_shown())


class Pause(ZoltCase):
    def test_start_pauses_back_resumes_then_stops(self):
        sim = self.start(mode="simple", time=5)
        started = self.choose_start()
        sim.advance_to(started + 2500)
        self.assertEqual(self.front_label_showing("04:58"), "04:58")
        mark = sim.mark()
        sim.ok("key", "start", "short")
        sim.advance_until(TIMER + "Paused", mark)
        sim.advance(1500)
        front = self.front()
        self.assertIn("PAUSED", read_text(front, "tiny5_8", box=(0, 3, 72, 14)))
        self.assertIn("off", self.lights())
        frozen = self.card_time()
        ticks = sim.mark()
        sim.advance(5000)
        self.assertEqual(self.card_time(), frozen)
        self.assertEqual(frozen, "04:58")

        mark = sim.mark()
        sim.ok("key", "back", "short")
        sim.advance_until(TIMER + "Resumed", mark)
        sim.advance(1500)
        self.assertIn("static_color r 150 g 0 b 0", self.lights())
        self.assertEqual(self.front_label_showing("04:57"), "04:57")
        self.assertFalse(sim.has_line(TIMER + "Stopped", ticks))

        mark = sim.mark()
        sim.ok("key", "back", "short")
        sim.advance_until(TIMER + "Stopped", mark)
        sim.advance(1000)
        self.assertTrue(self.start_menu_shown())
        self.assertIn("off", self.lights())


class IntervalMode(ZoltCase):
    # A demo interval of 5 minutes counts 300, 240, ... 1, 0 in 13 seconds and ends in the
    # 14th; the next scene follows a second later.
    DEMO = dict(mode="interval", work_time=5, rest_time=5, cycle_count=2, enable_demo_mode=True)

    def test_two_cycles_waiting_for_start_at_each_next(self):
        sim = self.start(**self.DEMO)
        started = self.choose_start()
        # Overview first: 2250 ms before the engine starts.
        self.assertGreaterEqual(started - self.pressed, 2250)
        remains = [300, 240, 180, 120, 60, 30, 15, 10, 5, 4, 3, 2, 1, 0]
        sim.advance_to(started + 4 * 1000 + 500, step=250)
        lit, trough = self.bar_row(self.front())
        elapsed = 300 - remains[4]
        self.assertEqual(lit, round(elapsed / 300 * 71))
        self.assertTrue(trough[0] > 0 and trough[1] == 0 and trough[2] == 0, trough)

        # The work interval ends: Progress shows 1 of 2, then Next waits for Start.
        sim.advance_to(started + WORK_ENDS + 1000 + 1500, step=250)
        self.assertEqual(self.progress_count(), "1/2")
        sim.advance(4000, step=250)
        mark = sim.mark()
        self.release_start()
        rest = log_tick(sim.advance_until(TIMER + "Resumed", mark))
        sim.advance_to(rest + 4 * 1000 + 500, step=250)
        lit, trough = self.bar_row(self.front())
        self.assertEqual(lit, round(elapsed / 300 * 71))
        self.assertTrue(trough[0] == 0 and trough[1] > 0 and trough[2] > 0, trough)

        # The rest ends: the rest-done picture, then Next waits for the second work interval.
        sim.advance_to(rest + WORK_ENDS + 1000 + 1500 + 500, step=250)
        mark = sim.mark()
        self.release_start()
        work = log_tick(sim.advance_until(TIMER + "Resumed", mark))
        sim.advance_to(work + WORK_ENDS + 1000 + 1500, step=250)
        self.assertEqual(self.progress_count(), "2/2")
        sim.advance(4000, step=250)
        end = self.wait_sound("session_completed")
        mark = sim.mark()
        self.release_start()
        sim.advance(1000)
        self.assertTrue(self.start_menu_shown())

        self.assertEqual(self.timer_log(), [
            "Starting", "Current state: Idle", "Started",
            "Current state: Work",
            "Starting", "Resumed",
            "Current state: Rest",
            "Starting", "Resumed",
            "Current state: Work"])
        self.assertEqual(self.lights_history(started), [
            "Work", "Off", "Work", "Off",   # first work, Progress 1/2
            "Rest", "Off", "Rest", "Off",   # rest, the rest-done picture
            "Work", "Off", "Work", "Off"])  # second work, Progress 2/2
        captured = audio_capture(self.data).tobytes()
        session = read_sound(asset_path(Z + "sounds/session_completed.snd")).tobytes()
        self.assertEqual(captured.find(session, end), -1, "session_completed twice")

    def test_two_cycles_with_autostart_stay_in_the_timer_scene(self):
        sim = self.start(enable_autostart=True, **self.DEMO)
        started = self.choose_start()
        sim.advance_to(started + WORK_ENDS + 4 * 1000 + 500, step=250)
        # The rest runs in place: its word, its bar, its lights.
        lit, trough = self.bar_row(self.front())
        self.assertEqual(lit, round(240 / 300 * 71))
        self.assertTrue(trough[0] == 0 and trough[1] > 0 and trough[2] > 0, trough)
        self.assertEqual(self.lights_history(started), ["Work", "Rest"])
        sim.advance_to(started + 3 * WORK_ENDS + 1000 + 1500, step=250)
        self.assertEqual(self.progress_count(), "2/2")
        self.assertEqual(self.timer_log(), [
            "Starting", "Current state: Idle", "Started",
            "Current state: Work", "Current state: Rest", "Current state: Work"])
        self.assertEqual(self.lights_history(started), ["Work", "Rest", "Work", "Off", "Work"])


class Mirror(ZoltCase):
    def test_the_rest_done_picture_on_the_front_and_doubled_on_the_back_card(self):
        # Full brightness: the raw capture then holds the frame's own pixels.
        sim = self.start(files={"ext/apps_data/front_display/config.json": '{"brightness": 100}'},
                         **IntervalMode.DEMO)
        started = self.choose_start()
        # The first work, Progress and Next waiting for the rest; Start runs the rest.
        sim.advance_to(started + WORK_ENDS + 1000 + 1500 + 4000, step=250)
        mark = sim.mark()
        self.release_start()
        sim.advance_until(TIMER + "Resumed", mark)
        sim.advance_until(TIMER + "Current state: Rest", mark)
        width, height, rows = read_bin(asset_path(Z + "images/rest_done_72x16.bin"))
        want = [rows[y][x] for y in range(height) for x in range(width)]
        # Progress shows the picture for 1.5 s once its transition is over.
        for _ in range(30):
            sim.advance(100)
            front = sim.capture("front", "--raw")
            if [front.getpixel((x, y)) for y in range(height) for x in range(width)] == want:
                break
        else:
            self.fail("the rest-done picture never showed on the front")
        # Each front pixel as a 2 x 2 block of its luma in 16 levels, somewhere on the card.
        levels = [[(((77 * r + 151 * g + 28 * b) >> 8) >> 4) for (r, g, b) in row] for row in rows]

        def mirror_spots(back):
            def mirrored_at(x0, y0):
                return all(back.getpixel((x0 + x, y0 + y)) >> 4 == levels[y // 2][x // 2]
                           for y in range(2 * height) for x in range(2 * width))
            return [(x0, y0) for y0 in range(back.height - 2 * height + 1)
                    for x0 in range(back.width - 2 * width + 1) if mirrored_at(x0, y0)]
        spots = []

        def mirrored(image):
            spots[:] = mirror_spots(image.convert("L"))
            return spots
        # The card marks its mirror dirty on every second front refresh only, drawn on a later
        # back refresh: when the picture came with an odd refresh, the copy follows at the next
        # even one. Either comes while Progress still shows the picture (1.5 s); once drawn the
        # mirror stays, so a step whose frame reached the model late is seen at the next.
        shown_at = int(sim.ok("time").split()[-1])
        while not mirrored(sim.settled_capture("back")):
            if int(sim.ok("time").split()[-1]) >= shown_at + 1400:
                sim.capture_showing("back", mirrored, timeout=10)
                break
            sim.advance(16)
        self.assertTrue(spots, "no doubled mirror of the picture on the back display")
        front = sim.capture("front", "--raw")
        self.assertEqual([front.getpixel((x, y)) for y in range(height) for x in range(width)],
                         want, "the picture left the front before its mirror showed")


class InfiniteMode(ZoltCase):
    def test_no_digits_until_up_makes_it_five_minutes(self):
        sim = self.start(mode="infinite")
        self.choose_start()
        sim.advance(1500)
        front = self.front()
        # The big word fills the row from x 1, where the digits would be.
        self.assertFalse(any(c.isdigit() for c in self.front_label(front)))
        self.assertTrue(any(max(front.getpixel((x, 8))) > 64 for x in range(50, 71)))
        self.assertEqual(self.card_time(), "")
        mark = sim.mark()
        sim.ok("encoder", "-1")
        sim.advance(500)
        self.assertFalse(any(c.isdigit() for c in self.front_label()))
        self.assertFalse(sim.has_line(TIMER + "Interval override", mark))

        tick = int(sim.ok("time").split()[-1])
        sim.ok("encoder", "+1")
        # The big word shrinks to the small one over 666 ms beside the new time.
        sim.advance(700)
        self.assertEqual(self.front_label_showing("05:00"), "05:00")
        self.assertEqual(self.card_time(), "05:00")
        sim.advance_to(tick + 1500)
        # Ok skips only in Interval mode.
        mark = sim.mark()
        sim.ok("key", "ok", "short")
        sim.advance(500)
        self.assertFalse(sim.has_line(TIMER + "Current state", mark))
        self.assertIn(self.front_label_showing("04:5[89]"), ("04:59", "04:58"))


class Skip(ZoltCase):
    def test_skip_on_the_last_work_goes_straight_to_progress(self):
        sim = self.start(enable_autostart=True, **IntervalMode.DEMO)
        started = self.choose_start()
        # Skip the first work at once: the rest follows in place.
        sim.advance_to(started + 2500)
        mark = sim.mark()
        sim.ok("key", "ok", "short")
        sim.advance_until(TIMER + "Current state: Work", mark)
        sim.advance(1000)
        self.assertEqual(self.lights_history(started)[-1], "Rest")
        # Then the rest, and in the last work interval Skip ends the sequence.
        sim.ok("key", "ok", "short")
        sim.advance_until(TIMER + "Current state: Rest", mark)
        sim.advance(1500)
        mark = sim.mark()
        sim.ok("key", "ok", "short")
        sim.advance_until(TIMER + "Current state: Work", mark)
        # No 1000 ms pause: Progress is up within the Skip transition's 500 ms.
        sim.advance(700)
        self.assertEqual(self.progress_count(), "2/2")


class PressAcrossScenes(ZoltCase):
    """A short Start on Progress moves to Next, and the release of that same press follows its
    Short at once: it must never start the next interval there. A shell streams the log at
    debug level meanwhile, as an owner watching it would: the extra records keep the GUI thread
    busy between the Short and the release, so the application may enter Next before the
    release is dispatched."""

    options = ("--manual-time", "--no-default-forwards", "--forward", "0:23")

    def until(self, tick):
        self.sim.advance_to(tick, step=250)

    def now(self):
        return int(self.sim.ok("time").split()[-1])

    def wait_log(self, text, mark):
        return log_tick(self.sim.advance_until(text, mark))

    def waiting_shown(self, name):
        """Next's waiting animation `name` on the front (its frames 0 to 179)."""
        anim = Anim(asset_path(Z + "animations/" + name + "_72x16.anim"))
        frames = [frame_bgr(anim, i) for i in range(180)]
        deadline = time.time() + 10
        while time.time() < deadline:
            if matched_frame(self.sim.capture("front", "--raw"), frames) is not None:
                return True
            time.sleep(0.05)
        return False

    def press_start(self):
        self.sim.ok("key", "start", "press")
        self.until(self.now() + 300)
        self.sim.ok("key", "start", "release")

    def test_the_short_start_that_leaves_progress_never_acts_in_next(self):
        sim = self.start(**IntervalMode.DEMO)
        log = ShellClient(usb_forward_port(sim, 23))
        self.addCleanup(log.close)
        log.send(b"log debug\r")
        log.read_until(b"Press CTRL+C to stop...\r\n")
        started = self.choose_start()
        # Into each Progress: 1000 ms after a work interval's end, it shows for 4000 ms; after a
        # rest's, for 1500 ms.
        begun, into = started, 2000
        for waiting in ("rest_waiting", "zolt_waiting", "finish_waiting"):
            self.until(begun + WORK_ENDS + into)
            mark = sim.mark()
            sim.ok("key", "start", "short")
            self.until(self.now() + 1000)
            self.assertTrue(self.waiting_shown(waiting), waiting)
            self.assertFalse(sim.has_line(TIMER + "Resumed", mark), waiting)
            if waiting == "finish_waiting":
                break
            # Its own press and release move on.
            self.press_start()
            begun = self.wait_log(TIMER + "Resumed", mark)
            into = 1500 if waiting == "rest_waiting" else 2000
        self.press_start()
        self.until(self.now() + 1000)
        self.assertTrue(self.start_menu_shown())


class PressAcrossScenesRealTime(PressAcrossScenes):
    """The same on real time: the device's clock runs by itself and the test waits for it."""

    options = ("--no-default-forwards", "--forward", "0:23")

    def start(self, files=None, **settings):
        self.data = prepare_data({ZOLT_SETTINGS: zolt_settings(**settings), **(files or {})})
        self.addCleanup(shutil.rmtree, self.data, True)
        self.sim = Simulator(*self.options, data=self.data)
        self.addCleanup(self.sim.close)
        self.sim.wait_line("[Loader] \x1b[0mStarting Zolt", timeout=60)
        self.until(self.now() + 1000)
        return self.sim

    def until(self, tick):
        deadline = time.time() + 120
        while self.now() < tick:
            self.assertLess(time.time(), deadline, "the device's clock stands")
            time.sleep(0.01)

    def wait_log(self, text, mark):
        return log_tick(self.sim.wait_line(text, timeout=60, start=mark))

    def choose_start(self):
        mark = self.sim.mark()
        self.sim.ok("key", "ok", "short")
        return self.wait_log(TIMER + "Started", mark)


class Setup(ZoltCase):
    def rows(self):
        image = self.back()
        return [read_text(image, "cubic_12", box=(4, 26, 64, 41), dark_on_light=True),
                read_text(image, "cubic_12", box=(4, 47, 64, 62)),
                read_text(image, "cubic_12", box=(4, 68, 64, 80))]

    def settings(self):
        with open(os.path.join(self.data, ZOLT_SETTINGS)) as f:
            return json.load(f)

    def test_mode_simple_hides_rows_and_the_file_outlives_a_reset(self):
        sim = self.start()
        sim.ok("encoder", "+1")
        sim.advance(500)
        sim.ok("key", "ok", "short")
        sim.advance(500)
        sim.ok("key", "ok", "short")
        sim.advance(500)
        self.assertEqual(self.rows()[:2], ["Mode", "Work"])
        sim.ok("key", "ok", "short")
        sim.advance(250)
        sim.ok("encoder", "-1")
        sim.advance(250)
        sim.ok("key", "back", "short")
        sim.advance(500)
        self.assertEqual(self.rows()[:2], ["Mode", "Time"])
        self.assertTrue(self.rows()[2].startswith("Demo"), self.rows())
        # Leaving writes the file.
        sim.ok("key", "back", "short")
        sim.advance(500)
        self.assertEqual(self.settings()["timer"]["mode"], "simple")
        # Even when nothing changed.
        os.remove(os.path.join(self.data, ZOLT_SETTINGS))
        sim.ok("key", "ok", "short")
        sim.advance(500)
        sim.ok("key", "back", "short")
        sim.advance(500)
        written = self.settings()
        self.assertEqual(written["timer"], {
            "mode": "simple", "time": 20, "work_time": 20, "rest_time": 5, "cycle_count": 3,
            "enable_autostart": False, "enable_demo_mode": False})

        mark = sim.reset()
        sim.advance_until("[Loader] \x1b[0mStarting Zolt", mark, limit=30000)
        sim.advance(1500)
        self.assertFalse(sim.has_line("Loading default settings", mark))
        sim.ok("encoder", "+1")
        sim.advance(500)
        sim.ok("key", "ok", "short")
        sim.advance(500)
        self.assertIn("Simple", read_text(self.back(), "cubic_12", box=(4, 26, 140, 41),
                                          dark_on_light=True))


class Deviations(ZoltCase):
    def test_short_start_after_a_natural_end_leaves_the_waiting_rest_alone(self):
        sim = self.start(**IntervalMode.DEMO)
        self.choose_start()
        mark = sim.mark()
        sim.advance_until(TIMER + "Current state: Work", mark)
        # The work interval ended and the rest waits; the scene waits a second before going
        # on. A toggle now would run the rest unseen.
        sim.ok("key", "start", "short")
        sim.advance(300)
        self.assertFalse(sim.has_line(TIMER + "Resumed", mark))
        self.assertFalse(sim.has_line(TIMER + "Paused", mark))
        # Progress, then Next waiting for the rest.
        sim.advance(700 + 4000 + 1500, step=250)
        anim = Anim(asset_path(Z + "animations/rest_waiting_72x16.anim"))
        frames = [frame_bgr(anim, i) for i in range(180)]
        self.assertIsNotNone(matched_frame(self.sim.capture("front", "--raw"), frames))
        self.assertFalse(sim.has_line(TIMER + "Resumed", mark))


    def test_start_after_the_mode_changed_while_a_rest_waits_begins_afresh(self):
        sim = self.start(time=5, **IntervalMode.DEMO)
        started = self.choose_start()
        # The first work ends; Back on Progress leaves the rest waiting.
        sim.advance_to(started + WORK_ENDS + 1000 + 1500, step=250)
        self.assertEqual(self.progress_count(), "1/2")
        sim.ok("key", "back", "short")
        sim.advance(1000)
        self.assertTrue(self.start_menu_shown())
        # SETUP, TIMER, Mode from Interval to Simple, back to the start menu.
        for key in (("encoder", "+1"), ("key", "ok", "short"), ("key", "ok", "short"),
                    ("key", "ok", "short"), ("encoder", "-1"), ("key", "back", "short"),
                    ("key", "back", "short"), ("key", "back", "short"), ("encoder", "-1")):
            sim.ok(*key)
            sim.advance(500)
        self.assertTrue(self.start_menu_shown())
        # START runs a fresh Simple interval, not the waiting rest.
        mark = sim.mark()
        sim.ok("key", "ok", "short")
        again = log_tick(sim.advance_until(TIMER + "Started", mark))
        sim.advance_to(again + 1500)
        self.assertFalse(sim.has_line(TIMER + "Resumed", mark))
        self.assertFalse(sim.has_line(TIMER + "Current state: Rest", mark))
        self.assertEqual(self.front_label_showing("04:00"), "04:00")
        self.assertEqual(self.lights_history(again)[-1], "Work")


    def test_a_fast_encoder_turn_in_the_timer_scene_does_not_hang(self):
        sim = self.start(mode="simple", time=5)
        started = self.choose_start()
        sim.advance_to(started + 1500)
        before = self.front_label_showing(r"\d\d:\d\d")
        mark = sim.mark()
        # Thirty steps at once: keys beyond the queue's room are dropped, none waits.
        sim.ok("encoder", "+30")
        sim.advance(2000)
        self.assertTrue(sim.has_line(TIMER + "Interval override", mark))
        # Over an hour now: the label turns to hours and minutes.
        after = self.front_label_showing(
            lambda label: label != before and re.search(r"\d:\d\d", label))
        self.assertRegex(after, r"\d:\d\d")
        self.assertNotEqual(after, before)
        sim.ok("key", "start", "short")
        sim.advance(500)
        self.assertTrue(sim.has_line(TIMER + "Paused", mark))


if __name__ == "__main__":
    unittest.main()
