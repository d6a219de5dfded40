"""The simulator window under a headless X server: it shows what the display models show (the
captures), its strip follows the board's state, and keys and the wheel in it reach the input
service as the same events the control rows give. Without a display the simulator runs on."""

import glob
import os
import shutil
import tempfile
import time
import unittest

from PIL import Image

import zoltsim
from zoltsim import Simulator, wait_until

HAVE_X = all(shutil.which(tool) for tool in ("Xvfb", "xdotool", "xwd"))
TITLE = "ZOLT Bar"
# Generous bounds: a loaded two-core machine may lag seconds behind.
WAIT = zoltsim.limit(60)


def window_state(sim):
    """The `window` row as a dict: size, front/back/strip as (x, y, scale), redraws."""
    words = sim.ok("window").split()
    if words[1] != "open":
        raise AssertionError("no window: " + " ".join(words))
    v = dict(w.split("=", 1) for w in words[2:])
    place = lambda text: tuple(int(p.lstrip("x")) for p in text.split(","))
    return {"size": tuple(int(n) for n in v["size"].split("x")), "front": place(v["front"]),
            "back": place(v["back"]), "strip": place(v["strip"]), "redraws": int(v["redraws"])}


def wait_for(condition, what, timeout=WAIT):
    return wait_until(condition, timeout, what)


def events(sim):
    """The input service's events since the last `input clear`: (key, type) pairs."""
    out = sim.ok("input")[3:]
    if out == "none":
        return []
    return [tuple(e.split()[:2]) for e in out.split(", ")]


# The mode switch's positions reach the input service as keys of their own; the switch reports
# its position again after the co-processor's start, which may land in a key case's window.
SWITCH_KEYS = {"InputKeyZolt", "InputKeyStatus", "InputKeyOff", "InputKeyApps",
               "InputKeySettings"}


def button_events(sim):
    return [e for e in events(sim) if e[0] not in SWITCH_KEYS]


def short_of(key):
    return [(key, "InputTypePress"), (key, "InputTypeShort"), (key, "InputTypeRelease")]


def one_press(got):
    """The events of one whole press as the service gives it for a brief hold: a short one, or
    on a loaded machine that held the key past the long time, a long one. None while it is not
    complete."""
    if len(got) < 3 or got[-1][1] != "InputTypeRelease" or len({k for k, _ in got}) != 1:
        return None
    kinds = [t for _, t in got if t != "InputTypeRepeat"]
    if kinds in (["InputTypePress", "InputTypeShort", "InputTypeRelease"],
                 ["InputTypePress", "InputTypeLong", "InputTypeRelease"]):
        return got[0][0]
    return "bad: %s" % got


@unittest.skipUnless(HAVE_X, "needs Xvfb, xdotool and xwd (Debian xvfb, xdotool, x11-apps)")
class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = zoltsim.Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def start(self, *options, cwd=None):
        # At Status only the message of its missing application shows: nothing animates.
        sim = Simulator("--window", "--no-default-forwards", *options, env=self.x.env, cwd=cwd,
                        switch="status")
        self.addCleanup(sim.close)
        wid = self.x.window(TITLE)
        return sim, wid

    def matches_captures(self, sim, wid, state):
        """True once the window's display regions equal the captures scaled as the window
        scales them (the front's dots drawn at the window's own factor, the back's glass
        repeated)."""
        front = sim.capture("front", "--raw")
        back = sim.capture("back", "--glass")
        shot = self.x.screenshot(wid)
        fx, fy, fs = state["front"]
        bx, by, bs = state["back"]
        got_front = shot.crop((fx, fy, fx + 72 * fs, fy + 16 * fs))
        got_back = shot.crop((bx, by, bx + 160 * bs, by + 80 * bs))
        want_back = back.resize((160 * bs, 80 * bs), Image.NEAREST)
        if got_back.tobytes() != want_back.tobytes():
            return False
        if fs == 10:
            # The capture's own dot picture is drawn at this factor: it must match exactly.
            return got_front.tobytes() == sim.capture("front").tobytes()
        # At another factor each LED's dot centre shows its colour (a dark LED a dim dot).
        for y in range(16):
            for x in range(72):
                led = front.getpixel((x, y))
                centre = got_front.getpixel((x * fs + fs // 2, y * fs + fs // 2))
                if centre != (led if any(led) else (34, 34, 34)):
                    return False
        return True

    def strip_text(self, sim, wid, state):
        """The strip's two lines, read with the firmware's font."""
        shot = self.x.screenshot(wid)
        sx, sy, ts = state["strip"]
        width, height = state["size"]
        strip = shot.crop((sx, sy, width - sx, height))
        small = strip.resize((strip.width // ts, strip.height // ts), Image.NEAREST)
        font = zoltsim.fonts()["cubic_12"]
        lines = []
        for n in range(2):
            top = 2 + n * (font.line_height + 2)
            text = zoltsim.read_text(small, font, box=(0, top, small.width, top + font.line_height))
            lines.append(text.rstrip(" ?"))  # the lights' swatch reads as ink of no letter
        return lines, strip

    def test_window_shows_the_displays_as_captured_and_the_board_state(self):
        sim, wid = self.start("--window-scale", "10")
        state = window_state(sim)
        self.assertEqual(state["front"][2], 10)
        self.assertEqual(state["back"][2], 5)
        self.assertEqual(self.x.screenshot(wid).size, state["size"])
        sim.ok("gui", "label", "front", "ZOLT")
        sim.ok("gui", "label", "back", "Hello")
        wait_for(lambda: self.matches_captures(sim, wid, state), "the window to show the captures")
        # The window's own picture is what the X server shows (taken one after the other: on a
        # loaded machine the scan may light a row less in between, so look again).
        path = os.path.join(sim.tmpdir(), "shot.png")

        def shot_is_shown():
            sim.ok("window", "shot", path)
            return zoltsim.png_image(path).tobytes() == self.x.screenshot(wid).tobytes()
        wait_for(shot_is_shown, "window shot to equal the X server's picture")

        # The Status position's application turns the lights off as it starts.
        wait_for(lambda: self.strip_text(sim, wid, state)[0][0] == "switch status  lights off 000000",
                 "the strip to show the lights off")
        lines, _ = self.strip_text(sim, wid, state)
        self.assertRegex(lines[1], r"^usb off  battery \d+ %$")
        # The application leaving Status turns the lights off as it ends: send them after it.
        mark = sim.mark()
        sim.ok("switch", "apps")
        sim.wait_line("[Loader] \x1b[0mStarting AppsMenu", timeout=30, start=mark)
        sim.ok("battery", "level", "20")
        sim.ok("usb", "on", "5v")
        sim.ok("lights", "send", "static", "00ff00")
        want = ["switch apps  lights static_color 00FF00", "usb 5.0 V  battery 20 %"]
        wait_for(lambda: self.strip_text(sim, wid, state)[0] == want,
                 "the strip to show %r" % want)
        _, strip = self.strip_text(sim, wid, state)
        self.assertIn((0, 255, 0), set(strip.getdata()), "the lights' swatch")

    def test_default_scale_and_no_redraw_while_nothing_changes(self):
        sim, wid = self.start()
        # Status animates its start menu; the apps menu comes to rest once its title card is in.
        mark = sim.mark()
        sim.ok("switch", "apps")
        sim.wait_line("[Loader] \x1b[0mStarting AppsMenu", timeout=30, start=mark)
        state = window_state(sim)
        self.assertEqual((state["front"][2], state["back"][2]), (8, 4))
        sim.ok("gui", "label", "front", "12:34")
        wait_for(lambda: self.matches_captures(sim, wid, state), "the window to show the captures")
        # Settled: a second and a half without a change draws nothing.
        quiet = lambda: (window_state(sim)["redraws"], time.sleep(1.5),
                         window_state(sim)["redraws"])
        before, _, after = wait_for(lambda: (lambda q: q if q[0] == q[2] else None)(quiet()),
                                    "the window to stop drawing")
        self.assertEqual(before, after)
        sim.ok("gui", "label", "back", "Hi")
        wait_for(lambda: window_state(sim)["redraws"] > after, "a redraw after a change")
        wait_for(lambda: self.matches_captures(sim, wid, state), "the window to show the change")

    def press(self, *keys):
        self.x.run("xdotool", "key", "--delay", "100", *keys)

    def window_gives_what_the_row_gives(self, sim, window_action, row_action, expected):
        """Both give one whole press of the expected key (a brief hold reads as Short, or as
        Long where a loaded machine stretched it: the hold time is not the test's to keep)."""
        key = expected[0][0]
        for name, action in (("window", window_action), ("row", row_action)):
            sim.ok("input", "clear")
            action()
            got = wait_for(lambda: one_press(button_events(sim)),
                           "a press of %s from the %s, got %s" % (key, name, events(sim)))
            self.assertEqual(got, key, "from the %s: %s" % (name, events(sim)))

    def test_keys_reach_the_input_service_as_the_control_rows_give_them(self):
        cwd = tempfile.mkdtemp(prefix="zolt-window-")
        self.addCleanup(shutil.rmtree, cwd, True)
        sim, wid = self.start(cwd=cwd)
        self.x.run("xdotool", "windowfocus", "--sync", wid)
        sim.ok("input")  # the probe listens from its first use on
        table = [
            ("Return", ("key", "ok", "short"), short_of("InputKeyOk")),
            ("space", ("key", "start", "short"), short_of("InputKeyStart")),
            ("BackSpace", ("key", "back", "short"), short_of("InputKeyBack")),
            ("Escape", ("key", "back", "short"), short_of("InputKeyBack")),
            ("Up", ("key", "up", "short"), short_of("InputKeyUp")),
            ("Down", ("key", "down", "short"), short_of("InputKeyDown")),
            ("Left", ("key", "left", "short"), short_of("InputKeyLeft")),
            ("Right", ("key", "right", "short"), short_of("InputKeyRight")),
            ("bracketright", ("encoder", "+1"), short_of("InputKeyUp")),
            ("bracketleft", ("encoder", "-1"), short_of("InputKeyDown")),
        ]
        for key, row, expected in table:
            with self.subTest(key=key):
                self.window_gives_what_the_row_gives(
                    sim, lambda: self.press(key), lambda: sim.ok(*row), expected)

        # The wheel turns the encoder: away from the user is forward (Up).
        self.x.run("xdotool", "mousemove", "--window", wid, "20", "20")
        self.window_gives_what_the_row_gives(
            sim, lambda: self.x.run("xdotool", "click", "4"), lambda: sim.ok("encoder", "+1"),
            short_of("InputKeyUp"))

        # A key held past the long time gives Long (and repeats), then Release, no Short.
        def held(down, up):
            sim.ok("input", "clear")
            down()
            wait_for(lambda: ("InputKeyOk", "InputTypeLong") in events(sim), "a long press")
            up()
            wait_for(lambda: ("InputKeyOk", "InputTypeRelease") in events(sim), "the release")
            kinds = [t for k, t in events(sim) if t != "InputTypeRepeat"]
            return kinds
        from_window = held(lambda: self.x.run("xdotool", "keydown", "Return"),
                           lambda: self.x.run("xdotool", "keyup", "Return"))
        from_row = held(lambda: sim.ok("key", "ok", "press"), lambda: sim.ok("key", "ok", "release"))
        self.assertEqual(from_window, ["InputTypePress", "InputTypeLong", "InputTypeRelease"])
        self.assertEqual(from_window, from_row)

        # 1-5: the mode switch's positions in their order.
        for key, position in (("4", "apps"), ("2", "status"), ("5", "settings"), ("3", "off"),
                              ("1", "zolt")):
            self.press(key)
            wait_for(lambda: sim.ok("switch") == "OK " + position, "the switch at " + position)

        # F12: both captures in the simulator's current folder.
        self.press("F12")
        wait_for(lambda: len(glob.glob(os.path.join(cwd, "zolt-*-*.png"))) == 2, "two captures")
        front = glob.glob(os.path.join(cwd, "zolt-front-*.png"))
        back = glob.glob(os.path.join(cwd, "zolt-back-*.png"))
        self.assertEqual((len(front), len(back)), (1, 1))
        self.assertEqual(zoltsim.png_image(front[0]).size, (720, 160))
        self.assertEqual(zoltsim.png_image(back[0]).size, (160, 80))
        # The back's is its glass, as the window shows it.
        with Image.open(back[0]) as im:
            self.assertTrue(im.info.get("Description", "").startswith("Light of the glass"),
                            im.info)

    def test_closing_the_window_stops_the_simulator(self):
        sim, wid = self.start()
        mark = sim.mark()
        # A request that reaches a window the X server has only just mapped is at times not
        # delivered as a close: ask again, as a person clicks again, until the simulator ends.
        deadline = time.time() + WAIT
        while sim.proc.poll() is None and time.time() < deadline:
            self.x.close_window(wid)
            try:
                sim.wait_exit(timeout=3)
            except zoltsim.subprocess.TimeoutExpired:
                pass
        self.assertEqual(sim.wait_exit(timeout=WAIT), 0)
        sim.wait_line("zolt-sim: stopped", start=mark)


class NoDisplayTest(unittest.TestCase):
    def test_without_a_display_the_window_warns_once_and_the_simulator_runs(self):
        with Simulator("--window", "--no-default-forwards",
                       env={"DISPLAY": None, "WAYLAND_DISPLAY": None}) as sim:
            self.assertEqual(sim.ok("time")[:3], "OK ")
            warnings = [l for l in sim.stderr().splitlines() if "[W] window" in l]
            self.assertEqual(len(warnings), 1, sim.stderr())
            self.assertIn("no display", warnings[0])
            self.assertIn("none: no display", sim.ok("window"))
            rc, out, _ = sim.ctl("window", "shot", os.path.join(sim.tmpdir(), "w.png"))
            self.assertEqual(rc, 1)
            self.assertTrue(out.startswith("ERR no window"), out)
            sim.ok("gui", "label", "front", "ZOLT")

    def test_window_options_are_checked(self):
        for bad in (["--window-scale"], ["--window-scale", "0"], ["--window-scale", "17"],
                    ["--window-scale", "3x"]):
            with self.subTest(bad=bad):
                r = zoltsim.subprocess.run([zoltsim.SIM, *bad], capture_output=True, text=True,
                                           timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertIn("--window-scale needs a factor from 1 to 16", r.stderr)


if __name__ == "__main__":
    unittest.main()
