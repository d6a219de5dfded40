"""The display, input, audio and status resources over the USB link's forward: drawing through
the canvas application seen in the display models' captures, brightness, keys as the input
service's subscribers get them (POST and WebSocket), sound and volume, and the status
sections."""

import asyncio
import json
import os
import time
import unittest

from api_peers import RawWebSocket, lvgl_image
from zoltsim import (Simulator, SimulatorCase, back_views, glass_of, http_request, usb_forward_port,
                     wait_api, wait_for)

CANVAS_CLOSED = "[Canvas] \x1b[0mClosed"
SETTINGS_STARTED = "[Loader] \x1b[0mStarting Settings"


request = http_request


def events(sim):
    """The input service's events since the last `input clear`: (key, type) pairs."""
    out = sim.ok("input")[3:]
    if out == "none":
        return []
    return [tuple(e.split()[:2]) for e in out.split(", ")]


SWITCH_KEYS = {"InputKeyZolt", "InputKeyStatus", "InputKeyOff", "InputKeyApps", "InputKeySettings"}


def key_events(sim):
    return [e for e in events(sim) if e[0] not in SWITCH_KEYS]


def text_element(id_, text, x, y, **kw):
    return dict({"id": id_, "type": "text", "text": text, "x": x, "y": y}, **kw)


OK = b'{"result":"OK"}\n'
BAD = b'{"error":"Bad Request"}\n'


class DisplayApi(SimulatorCase):
    OPTIONS = ("--no-default-forwards", "--forward", "0:80")
    SIMULATOR = {"switch": "settings"}

    @classmethod
    def prepare(cls):
        cls.port = usb_forward_port(cls.sim, 80)
        wait_api(cls.sim, cls.port)
        cls.sim.wait_line("[Loader] \x1b[0mStarting Settings", timeout=60)

    def tearDown(self):
        # Each case leaves no canvas behind, and the desktop back on the switch's application
        # (it starts it again once the canvas ended).
        mark = self.sim.mark()
        if self.canvas_running():
            request(self.port, "DELETE", "/api/display/draw")
            self.sim.wait_line(CANVAS_CLOSED, start=mark, timeout=30)
        out = self.sim.stderr()
        if out.rfind(CANVAS_CLOSED) > out.rfind(SETTINGS_STARTED):
            self.sim.wait_line(SETTINGS_STARTED, start=mark, timeout=30)

    def canvas_running(self):
        out = self.sim.stderr()
        return out.rfind("[Loader] \x1b[0mStarting Canvas") > out.rfind(CANVAS_CLOSED)

    def draw(self, body):
        return request(self.port, "POST", "/api/display/draw", body)

    def upload(self, app_id, name, data):
        status, body = request(self.port, "POST", "/api/assets/upload?app_id=%s&file=%s" % (app_id, name), data)
        self.assertEqual((status, body), (200, OK))

    def test_text_lights_only_its_box_and_back_ends_it(self):
        status, body = self.draw({"app_id": "demo", "elements": [text_element("t", "HI", 2, 2)]})
        self.assertEqual((status, body), (200, OK))

        def lit_pixels():
            px = self.sim.capture("front", "--raw").load()
            return [(x, y) for y in range(16) for x in range(72) if px[x, y] != (0, 0, 0)]

        def only_in_box():
            lit = lit_pixels()
            return lit and all(2 <= x < 40 and 2 <= y < 16 for x, y in lit) and lit
        lit = wait_for(only_in_box, timeout=60)
        self.assertTrue(lit, lit_pixels())
        mark = self.sim.mark()
        self.assertEqual(request(self.port, "POST", "/api/input?key=back"), (200, OK))
        self.sim.wait_line(CANVAS_CLOSED, start=mark, timeout=30)

    def tick(self):
        return int(self.sim.ok("time").split()[-1])

    def test_an_element_s_last_word_in_a_request_holds(self):
        mark = self.sim.mark()
        status, body = self.draw({"app_id": "demo", "elements": [
            text_element("a", "HI", 2, 2, timeout=1), text_element("a", "HO", 2, 2, timeout=0)]})
        self.assertEqual((status, body), (200, OK))
        begun = self.tick()
        # Well past the first word's second, on the device's own clock.
        self.assertTrue(wait_for(lambda: self.tick() >= begun + 2500, timeout=60))
        self.assertFalse(self.sim.has_line("Last element expired", mark))
        self.assertTrue(self.canvas_running())
        # And the other way round: the timeout given last ends it.
        mark = self.sim.mark()
        status, body = self.draw({"app_id": "demo", "elements": [
            text_element("a", "HI", 2, 2, timeout=0), text_element("a", "HO", 2, 2, timeout=1)]})
        self.assertEqual((status, body), (200, OK))
        self.sim.wait_line(CANVAS_CLOSED, start=mark, timeout=30)

    def test_image_lands_exactly_on_the_back(self):
        greys = [[17 * ((x + y) % 16) for x in range(8)] for y in range(4)]
        self.upload("demo", "grey.bin", lvgl_image(8, 4, greys))
        body = {"app_id": "demo", "elements": [{"id": "g", "type": "image", "path": "grey.bin", "x": 10, "y": 4,
                                                "display": "back"}]}
        self.assertEqual(self.draw(body), (200, OK))

        def placed():
            px = self.sim.capture("back").load()
            return all(px[10 + x, 4 + y][0] == greys[y][x] for y in range(4) for x in range(8))
        self.assertTrue(wait_for(placed, timeout=60))

    def test_front_colours_keep_their_classes(self):
        colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 0, 0)]
        pattern = [[colours[(x // 2) % 4] for x in range(8)] for _ in range(4)]
        self.upload("demo", "rgb.bin", lvgl_image(8, 4, pattern, cf="RGB888"))
        self.assertEqual(self.draw({"app_id": "demo", "elements": [
            {"id": "p", "type": "image", "path": "rgb.bin", "x": 20, "y": 5}]}), (200, OK))

        def cls(c):
            if max(c) < 8:
                return "black"
            return ("red", "green", "blue")[c.index(max(c))]

        def matches():
            px = self.sim.capture("front", "--raw").load()
            return all(cls(px[20 + x, 5 + y]) == cls(pattern[y][x]) for y in range(4) for x in range(8))
        self.assertTrue(wait_for(matches, timeout=60))

    def test_refusals(self):
        good = text_element("ok", "OK", 1, 1)
        cases = [
            ("no app id", {"elements": [good]}, 400),
            ("no elements", {"app_id": "demo"}, 400),
            ("an empty list", {"app_id": "demo", "elements": []}, 400),
            ("elements not a list", {"app_id": "demo", "elements": {"id": "x"}}, 400),
            ("a display that does not exist", {"app_id": "demo", "elements": [good, dict(good, id="b",
                                                                                          display="side")]}, 400),
            ("x above 65535", {"app_id": "demo", "elements": [dict(good, x=65536)]}, 400),
            ("negative y", {"app_id": "demo", "elements": [dict(good, y=-1)]}, 400),
            ("no type", {"app_id": "demo", "elements": [{"id": "n", "x": 1, "y": 1}]}, 400),
            ("image without a path", {"app_id": "demo", "elements": [{"id": "n", "type": "image", "x": 1,
                                                                      "y": 1}]}, 400),
        ]
        mark = self.sim.mark()
        for what, body, status in cases:
            with self.subTest(what):
                self.assertEqual(self.draw(body), (status, BAD))
        self.assertEqual(request(self.port, "POST", "/api/display/draw", b"not json"), (400, BAD))
        # Refused before the canvas was asked for: nothing was started, nothing shown.
        self.assertFalse(self.sim.has_line("Starting Canvas", start=mark))
        self.assertFalse(self.canvas_running())

    def test_owner_and_hostile_paths(self):
        self.assertEqual(self.draw({"app_id": "owner", "elements": [text_element("t", "A", 1, 1)]}), (200, OK))
        self.assertEqual(self.draw({"app_id": "intruder", "elements": [text_element("t", "B", 1, 1)]}),
                         (400, BAD))
        mark = self.sim.mark()
        hostile = [("owner", "../../apps_data/web_server/access.json"), ("owner", "%2e%2e/x.bin"),
                   ("owner", "..\\..\\x.bin"), ("owner", "a//b.bin")]
        for i, (app, path) in enumerate(hostile):
            with self.subTest(path=path):
                element = {"id": "h%d" % i, "type": "image", "path": path, "x": 30, "y": 2}
                self.assertEqual(self.draw({"app_id": app, "elements": [element]}), (200, OK))
        # The storage service saw no open outside the asset folder.
        for line in self.sim.lines[mark:]:
            self.assertNotIn("access.json", line)
        # Playback refuses them outright.
        for app, path in [("..", "a.snd"), ("demo", "../x.snd"), ("demo", "%2e%2e"), ("demo", "a%5cb.snd"),
                          ("demo", "")]:
            with self.subTest(play=(app, path)):
                self.assertEqual(request(self.port, "POST", "/api/audio/play?app_id=%s&path=%s" % (app, path)),
                                 (400, BAD))

    def test_zolt_is_not_replaced(self):
        mark = self.sim.mark()
        self.sim.ok("switch", "zolt")
        self.sim.wait_line("[Loader] \x1b[0mStarting Zolt", start=mark, timeout=60)
        try:
            self.assertEqual(self.draw({"app_id": "demo", "elements": [text_element("t", "HI", 2, 2)]}),
                             (423, b'{"error":"Loader is busy with another app"}\n'))
        finally:
            mark = self.sim.mark()
            self.sim.ok("switch", "settings")
            self.sim.wait_line("[Loader] \x1b[0mStarting Settings", start=mark, timeout=60)

    def test_delete_ends_the_canvas(self):
        self.assertEqual(self.draw({"app_id": "demo", "elements": [text_element("t", "HI", 2, 2)]}), (200, OK))
        mark = self.sim.mark()
        self.assertEqual(request(self.port, "DELETE", "/api/display/draw"), (200, OK))
        self.sim.wait_line(CANVAS_CLOSED, start=mark, timeout=30)
        # Nothing runs under that name any more: a second delete only answers.
        self.assertEqual(request(self.port, "DELETE", "/api/display/draw"), (200, OK))

    def test_brightness(self):
        self.assertEqual(request(self.port, "POST", "/api/display/brightness?front=auto&back=200"), (400, BAD))
        status, body = request(self.port, "GET", "/api/display/brightness")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["front"], "auto")
        for query in ("", "?other=1", "?front=101", "?front=-1", "?front=1x", "?back=autox"):
            with self.subTest(query=query):
                self.assertEqual(request(self.port, "POST", "/api/display/brightness" + query), (400, BAD))
        self.assertEqual(self.draw({"app_id": "demo", "elements": [text_element("t", "HI", 2, 2)]}), (200, OK))

        def total():
            return sum(self.sim.settled_capture("front", "--raw").tobytes())

        def set_front(value):
            self.assertEqual(request(self.port, "POST", "/api/display/brightness?front=%s&back=50" % value),
                             (200, OK))
        def steady():
            """The total once it holds still for half a second (the brightness settles)."""
            last = total()
            deadline = time.time() + 30
            while time.time() < deadline:
                time.sleep(0.5)
                now = total()
                if now == last and now > 0:
                    return now
                last = now
            return last
        set_front("100")
        full = steady()
        self.assertGreater(full, 0)
        set_front("10")
        dim = wait_for(lambda: 0 < total() < full / 2 and total(), timeout=30)
        self.assertTrue(dim, (full, total()))
        self.assertEqual(json.loads(request(self.port, "GET", "/api/display/brightness")[1]),
                         {"front": "10", "back": "50"})
        request(self.port, "POST", "/api/display/brightness?front=auto&back=100")

    def test_back_brightness_sets_the_light_of_the_glass(self):
        """The back's brightness reaches the panel as its contrast (percent x 117 / 100 + 1):
        the glass capture shows each level's light through the firmware's grey-scale table at
        that contrast, while the plain capture keeps the levels the firmware drew."""
        for back, contrast in (("0", 1), ("50", 59), ("100", 118)):
            with self.subTest(back=back):
                self.assertEqual(request(self.port, "POST",
                                         "/api/display/brightness?front=auto&back=" + back),
                                 (200, OK))
                def at_contrast():
                    views = back_views(self.sim)
                    return views if views[2] == contrast else None
                # The panel names the contrast it was given in the capture's text.
                views = wait_for(at_contrast, timeout=30)
                self.assertTrue(views, back_views(self.sim)[2])
                levels, glass, _ = views
                self.assertIn(15, {v // 17 for v in levels.getdata()})
                self.assertEqual(glass.tobytes(), glass_of(levels, contrast))

    def test_input_keys(self):
        self.sim.ok("input")
        for key, want in (("s", "InputKeyStart"), ("up", "InputKeyDown"), ("down", "InputKeyUp"),
                          ("ok", "InputKeyOk")):
            with self.subTest(key=key):
                self.sim.ok("input", "clear")
                self.assertEqual(request(self.port, "POST", "/api/input?key=" + key), (200, OK))
                wait_for(lambda: (want, "InputTypeRelease") in key_events(self.sim), timeout=20)
                got = key_events(self.sim)
                self.assertEqual([e for e in got if e[1] in ("InputTypePress", "InputTypeRelease")],
                                 [(want, "InputTypePress"), (want, "InputTypeRelease")])
        for method, path, status in (("POST", "/api/input?key=x", 400), ("POST", "/api/input", 400),
                                     ("POST", "/api/input?key=", 400), ("PUT", "/api/input?key=ok", 405),
                                     ("OPTIONS", "/api/input", 405), ("GET", "/api/input", 405)):
            with self.subTest(method=method, path=path):
                self.assertEqual(request(self.port, method, path)[0], status)

    def test_input_websockets_share_one_state(self):
        self.sim.ok("input")
        self.sim.ok("input", "clear")
        first = RawWebSocket(self.port, "/api/input")
        second = RawWebSocket(self.port, "/api/input")
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        self.assertEqual((first.status, second.status), (101, 101))
        second.send(1, '{"ok":1,"start":1}')
        wait_for(lambda: ("InputKeyStart", "InputTypePress") in key_events(self.sim), timeout=20)
        # Pings are no key messages and close nothing.
        first.send(9, b"ka")
        first.send(1, '{"ok":1}')  # already pressed: no second press
        mark = self.sim.mark()
        first.close()
        self.sim.wait_line("[HttpInput] \x1b[0mWS close", start=mark, timeout=20)
        wait_for(lambda: ("InputKeyOk", "InputTypeRelease") in key_events(self.sim)
                 and ("InputKeyStart", "InputTypeRelease") in key_events(self.sim), timeout=20)
        got = [e for e in key_events(self.sim) if e[1] in ("InputTypePress", "InputTypeRelease")]
        self.assertEqual(sorted(got), sorted([("InputKeyOk", "InputTypePress"), ("InputKeyStart", "InputTypePress"),
                                              ("InputKeyOk", "InputTypeRelease"),
                                              ("InputKeyStart", "InputTypeRelease")]))
        # A message that is no JSON ends that connection.
        second.send(1, "{{")
        self.assertTrue(second.wait_closed(timeout=20))

    def test_input_websocket_survives_keepalive_pings(self):
        import websockets

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/api/input" % self.port, ping_interval=1,
                                          ping_timeout=20) as ws:
                await asyncio.sleep(4)
                await ws.send('{"back":0}')
                await asyncio.sleep(1)
                self.assertIsNone(ws.close_code)
        asyncio.run(run())

    def test_audio(self):
        samples = bytes(b for i in range(4410) for b in ((i * 300) % 20000 - 10000).to_bytes(2, "little",
                                                                                            signed=True))
        self.upload("demo", "tone.snd", samples)
        self.assertEqual(request(self.port, "POST", "/api/audio/volume?volume=53"), (200, OK))
        self.assertEqual(json.loads(request(self.port, "GET", "/api/audio/volume")[1]), {"volume": 53})
        for value in ("59", "0", "100"):
            request(self.port, "POST", "/api/audio/volume?volume=" + value)
            self.assertEqual(json.loads(request(self.port, "GET", "/api/audio/volume")[1]), {"volume": int(value)})
        for query in ("", "?volume=101", "?volume=-3", "?volume=5.5", "?volume=abcd"):
            with self.subTest(query=query):
                self.assertEqual(request(self.port, "POST", "/api/audio/volume" + query), (400, BAD))
        self.assertEqual(request(self.port, "POST", "/api/audio/play?app_id=demo&path=tone.snd"), (200, OK))
        self.assertEqual(request(self.port, "DELETE", "/api/audio/play"), (200, OK))
        self.assertEqual(request(self.port, "POST", "/api/audio/play?app_id=demo&path=none.snd"), (400, BAD))
        self.assertEqual(request(self.port, "POST", "/api/audio/play?app_id=demo"), (400, BAD))
        self.assertEqual(request(self.port, "POST", "/api/audio/play?path=tone.snd"), (400, BAD))
        request(self.port, "POST", "/api/audio/volume?volume=50")

    def test_status(self):
        self.sim.ok("battery", "level", "40")
        self.sim.ok("usb", "on", "5v9v")
        whole = json.loads(request(self.port, "GET", "/api/status")[1])
        self.assertEqual(list(whole), ["system", "power", "ble"])
        for section in ("system", "power", "ble"):
            status, body = request(self.port, "GET", "/api/status/" + section)
            self.assertEqual(status, 200)
            self.assertEqual(set(json.loads(body)), set(whole[section]))
        self.assertEqual(whole["ble"], {"state": "not implemented"})
        system = whole["system"]
        self.assertRegex(system["uptime"], r"^\d\dd \d\dh \d\dm \d\ds$")
        self.assertEqual(set(system), {"version", "branch", "build_date", "commit_hash", "uptime"})
        # No section of that name: not handled, so the static row answers.
        self.assertEqual(request(self.port, "GET", "/api/status/other")[0], 404)

        def power():
            return json.loads(request(self.port, "GET", "/api/status/power")[1])
        self.assertTrue(wait_for(lambda: abs(power()["battery_charge"] - 40) <= 2 and power()["usb_voltage"] > 8000,
                                 timeout=60), power())
        p = power()
        self.assertIn(p["state"], ("charging", "charged"))
        self.assertEqual(set(p), {"state", "battery_charge", "battery_voltage", "battery_current", "usb_voltage"})


if __name__ == "__main__":
    unittest.main()
