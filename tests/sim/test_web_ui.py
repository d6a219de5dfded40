"""The device's own page in headless Chromium over the USB link's forward: the live view's
canvases equal the display models' captures pixel for pixel, the page's keys reach the focus
timer, its mode switch starts Settings, its drawing form draws (and shows the 423 of a busy
loader), its file panel uploads what the storage resource hands back; and, with access mode
"key" for a peer outside the USB pool (a TAP link in a network namespace, as root), the page
asks for the key once and works with it."""

import json
import os
import re
import subprocess
import tarfile
import tempfile
import unittest
import urllib.request

from api_peers import RawWebSocket
from tap_lan import run
from web_browser import Browser, skip_reason
from zoltsim import BUILD, Simulator, limit, prepare_data, read_text, usb_forward_port, \
    usbhost_status, wait_api, wait_for

TIMER = "[ZoltTimer] \x1b[0m"
SETTINGS_STARTED = "[Loader] \x1b[0mStarting Settings"
CANVAS_STARTED = "[Loader] \x1b[0mStarting Canvas"
SCREENSHOT = os.path.join(BUILD, "web_ui.png")

REASON = skip_reason()


def lit_box(image):
    """The bounding box (left, top, right, bottom) of the lit pixels of a raw front capture."""
    px = image.load()
    lit = [(x, y) for y in range(image.size[1]) for x in range(image.size[0]) if max(px[x, y]) > 0]
    if not lit:
        return None
    xs, ys = [x for x, _ in lit], [y for _, y in lit]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


@unittest.skipIf(REASON, REASON or "")
class PageOverUsb(unittest.TestCase):
    """One simulator at the Zolt position and one browser on its page; the cases run in the
    order of their numbers, each leaving the device where the next one starts."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--no-default-forwards", "--forward", "0:80", switch="zolt")
        cls.browser = None
        try:
            cls.port = usb_forward_port(cls.sim, 80)
            wait_api(cls.sim, cls.port)
            cls.browser = Browser()
            cls.browser.open("http://127.0.0.1:%d/" % cls.port)
            cls.browser.wait(lambda: cls.browser.text("link") == "Connected", limit(60), "no status")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        cls.sim.close()

    def answer(self, element_id, text, timeout=60):
        """Waits for the page's answer line to read `text`."""
        b = self.browser
        return b.wait(lambda: b.text(element_id) == text and b.text(element_id), limit(timeout),
                      "%s reads %r, not %r" % (element_id, b.text(element_id), text))

    def fill(self, element_id, value):
        field = self.browser.by_id(element_id)
        field.clear()
        field.send_keys(value)

    def select(self, element_id, value):
        from selenium.webdriver.support.ui import Select
        Select(self.browser.by_id(element_id)).select_by_value(value)

    def draw_text(self, text, x, y):
        self.select("draw-type", "text")
        self.fill("draw-content", text)
        self.select("draw-display", "front")
        self.fill("draw-x", str(x))
        self.fill("draw-y", str(y))
        self.browser.click_css("#draw button[type=submit]")

    def listing(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d/api/storage/list?path=%s" % (self.port, path),
                                    timeout=limit(60)) as r:
            return json.loads(r.read())["list"]

    def post(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/api/%s" % (self.port, path), data=data, method="POST")
        with urllib.request.urlopen(req, timeout=limit(60)) as r:
            return r.status

    def keep_a_still_picture(self):
        """The canvas application with a text on the front (the earlier cases leave it there;
        a case run on its own draws it first): neither display moves then."""
        log = self.sim.stderr()
        if log.rfind(CANVAS_STARTED) > log.rfind("[Canvas] \x1b[0mClosed"):
            return
        mark = self.sim.mark()
        if log.rfind(SETTINGS_STARTED) < log.rfind("[Loader] \x1b[0mStarting Zolt"):
            self.assertEqual(self.post("input?key=settings"), 200)
            self.sim.wait_line(SETTINGS_STARTED, start=mark, timeout=60)
        self.assertEqual(self.post("display/draw", {"app_id": "web", "elements": [
            {"id": "still", "type": "text", "text": "STILL", "x": 1, "y": 1}]}), 200)
        self.sim.wait_line(CANVAS_STARTED, start=mark, timeout=60)

    def test_01_ok_then_start_on_the_page_run_and_pause_the_focus_timer(self):
        b = self.browser
        self.sim.wait_line("[Loader] \x1b[0mStarting Zolt", timeout=60)
        mark = self.sim.mark()
        b.click_css("[data-key=ok]")
        self.answer("keys-answer", "Ok pressed")
        self.sim.wait_line(TIMER + "Started", start=mark, timeout=60)
        mark = self.sim.mark()
        from selenium.webdriver.common.action_chains import ActionChains
        b.js("document.getElementById('pad').focus()")
        ActionChains(b.driver).send_keys(" ").perform()  # the keyboard's Space is Start
        self.answer("keys-answer", "Start pressed")
        self.sim.wait_line(TIMER + "Paused", start=mark, timeout=60)
        # The pause overlay moves on in real time: any capture that shows the word will do.
        self.assertTrue(wait_for(lambda: "PAUSED" in read_text(self.sim.capture("front", "--raw"), "tiny5_8",
                                                               box=(0, 3, 72, 14)), timeout=30),
                        "no PAUSED on the front")

    def test_02_drawing_while_the_timer_runs_shows_the_busy_loader(self):
        self.fill("draw-app", "web")
        self.draw_text("NO", 0, 0)
        self.answer("draw-answer", "423 Loader is busy with another app "
                                   "(the focus timer is running; switch to another mode to draw)")
        self.assertIn("bad", self.browser.by_id("draw-answer").get_attribute("class"))

    def test_03_the_mode_switch_on_the_page_starts_settings(self):
        mark = self.sim.mark()
        self.browser.click_css("#switch [data-pos=settings]")
        self.answer("keys-answer", "Mode switch: settings")
        self.sim.wait_line(SETTINGS_STARTED, start=mark, timeout=60)
        back = self.sim.capture_showing(
            "back", lambda im: "SETTINGS" in read_text(im, "ark_regular_20"), timeout=30)
        self.assertIn("SETTINGS", read_text(back, "ark_regular_20"))
        self.assertEqual(self.browser.by_id("switch").find_element(
            "css selector", "[data-pos=settings]").get_attribute("aria-pressed"), "true")

    def test_04_a_drawn_text_shows_and_the_live_view_equals_the_captures(self):
        b = self.browser
        # A front brightness of the page's own: the live view shows what the dimmed LEDs show.
        b.js("document.getElementById('auto-front').checked = false;"
             "document.getElementById('bright-front').disabled = false;"
             "document.getElementById('bright-front').value = 60;")
        b.click_css("#light button[type=submit]")
        self.answer("controls-answer", "Brightness set")
        mark = self.sim.mark()
        self.draw_text("WEB", 3, 2)
        self.answer("draw-answer", "Drawn")
        self.sim.wait_line(CANVAS_STARTED, start=mark, timeout=60)
        box = wait_for(lambda: lit_box(self.sim.settled_capture("front", "--raw")), timeout=60)
        self.assertTrue(box, "nothing drawn on the front")
        self.assertTrue(box[0] >= 3 and box[1] >= 2, box)

        def same():
            front, back = self.sim.settled_capture("front"), self.sim.settled_capture("back")
            return b.canvas("front").tobytes() == front.tobytes() and \
                b.canvas("back").tobytes() == back.tobytes()
        self.assertTrue(wait_for(same, timeout=60), "the live view differs from the captures")
        self.assertEqual(b.canvas("front").size, (720, 160))
        self.assertEqual(b.canvas("back").size, (160, 80))
        self.assertEqual((b.text("front-state"), b.text("back-state")), ("(live)", "(live)"))
        b.screenshot(SCREENSHOT)

    def test_05_an_uploaded_file_reads_back_through_the_storage_resource(self):
        b = self.browser
        data = os.urandom(150 * 1024)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "web-upload.bin")
            with open(path, "wb") as f:
                f.write(data)
            b.click_css("#files-go button[type=submit]")
            b.wait(lambda: b.text("files-answer").startswith("/ext: "), limit(60), "no listing")
            b.by_id("upload-file").send_keys(path)
            b.click_css("#upload button[type=submit]")
            self.answer("files-answer", "Uploaded /ext/web-upload.bin", timeout=120)
        self.assertEqual(b.js("const p = document.getElementById('upload-progress'); return [p.value, p.max]"),
                         [len(data), len(data)])
        # Listed by the page, and the same bytes from the storage resource.
        b.wait(lambda: "web-upload.bin" in b.text("files"), limit(30), "not listed")
        with urllib.request.urlopen("http://127.0.0.1:%d/api/storage/read?path=/ext/web-upload.bin"
                                    % self.port, timeout=limit(60)) as r:
            self.assertEqual(r.read(), data)
        # The page's download hands over the same bytes.
        with tempfile.TemporaryDirectory() as d:
            b.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": d})
            b.click_css("[aria-label='Download web-upload.bin']")
            self.answer("files-answer", "Downloaded /ext/web-upload.bin")
            saved = os.path.join(d, "web-upload.bin")
            b.wait(lambda: os.path.exists(saved) and os.path.getsize(saved) == len(data), limit(60), "no download")
            with open(saved, "rb") as f:
                self.assertEqual(f.read(), data)
        # A folder made and removed from the page.
        self.fill("mkdir-name", "webdir")
        b.click_css("#mkdir button[type=submit]")
        self.answer("files-answer", "Made /ext/webdir")
        self.assertIn({"type": "dir", "name": "webdir"}, self.listing("/ext"))
        b.click_css("[aria-label='Remove webdir']")
        b.driver.switch_to.alert.accept()
        self.answer("files-answer", "Removed /ext/webdir")
        self.assertNotIn({"type": "dir", "name": "webdir"}, self.listing("/ext"))
        # A folder the storage refuses is shown with the resource's error.
        self.fill("files-path", "/bkp")
        b.click_css("#files-go button[type=submit]")
        self.answer("files-answer", "400 Bad Request")

    def test_06_an_update_package_without_a_manifest_shows_the_refusal(self):
        b = self.browser
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "webpkg.tar")
            with tarfile.open(path, "w") as tar:
                note = os.path.join(d, "readme.txt")
                with open(note, "w") as f:
                    f.write("no manifest here\n" * 500)
                tar.add(note, arcname="readme.txt")
            size = os.path.getsize(path)
            b.by_id("update-file").send_keys(path)
            b.click_css("#update button[type=submit]")
            self.answer("update-answer", "400 Bad Request", timeout=120)
        self.assertEqual(b.js("const p = document.getElementById('update-progress'); return [p.value, p.max]"),
                         [size, size])
        self.sim.wait_line("Manifest file not found: /ext/update/webpkg/update.json")

    def test_07_wifi_enable_scan_connect_and_disconnect_from_the_page(self):
        b = self.browser
        self.sim.wait_line("Disabled in settings", timeout=60)
        b.click("wifi-enable")
        self.answer("wifi-answer", "Wi-Fi enabled")
        b.click("wifi-scan")
        b.wait(lambda: "found" in b.text("wifi-answer"), limit(60), "no scan answer")
        b.click_css("[aria-label='Choose ZoltLab']")
        self.assertEqual(b.by_id("wifi-ssid").get_attribute("value"), "ZoltLab")
        self.assertEqual(b.by_id("wifi-security").get_attribute("value"), "WPA2")
        self.fill("wifi-pass", PASSPHRASE)
        b.click_css("#wifi-connect button[type=submit]")
        self.answer("wifi-answer", "Connected", timeout=120)
        b.wait(lambda: b.text("st-wifi").startswith("connected to ZoltLab, "), limit(60), "no address in the status")
        self.assertEqual(b.by_id("wifi-pass").get_attribute("value"), "")
        b.click("wifi-forget")
        self.answer("wifi-answer", "400 Not implemented")
        b.click("wifi-disconnect")
        self.answer("wifi-answer", "Disconnected", timeout=60)
        self.assertFalse(self.sim.has_line(PASSPHRASE))

    def test_08_a_phone_s_width_keeps_everything_in_view_and_every_control_is_labelled(self):
        b = self.browser
        b.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                 {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        try:
            widths = b.js("return [document.documentElement.scrollWidth, innerWidth,"
                          " document.getElementById('front').getBoundingClientRect().right,"
                          " document.getElementById('back').getBoundingClientRect().right]")
            self.assertTrue(all(w <= 390 for w in widths), widths)
        finally:
            b.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        unlabelled = b.js("return [...document.querySelectorAll('input, select')]"
                          ".filter(e => !e.labels.length && !e.getAttribute('aria-label')).map(e => e.id)")
        self.assertEqual(unlabelled, [])
        nameless = b.js("return [...document.querySelectorAll('button')]"
                        ".filter(e => !e.textContent.trim() && !e.getAttribute('aria-label')).length")
        self.assertEqual(nameless, 0)
        # The keys are reachable from the keyboard: the panel takes the focus.
        b.js("document.getElementById('pad').focus()")
        self.assertEqual(b.js("return document.activeElement.id"), "pad")

    def test_09_keys_short_and_long_as_the_input_service_sees_them(self):
        b = self.browser

        def events():
            out = self.sim.ok("input")[3:]
            return [] if out == "none" else [tuple(e.split()[:2]) for e in out.split(", ")]
        # The page's Up is the device's Up key (the API's names for the two are crossed).
        self.sim.ok("input", "clear")
        b.click_css("[data-key=up]")
        self.answer("keys-answer", "Up pressed")
        self.assertTrue(wait_for(lambda: ("InputKeyUp", "InputTypeShort") in events(), timeout=20), events())
        self.assertNotIn("InputKeyDown", [key for key, _ in events()])
        # Long: held through the input WebSocket past the long-press time.
        self.sim.ok("input", "clear")
        b.click("long")
        b.click_css("[data-key=ok]")
        self.answer("keys-answer", "Ok held")
        self.assertTrue(wait_for(lambda: ("InputKeyOk", "InputTypeRelease") in events(), timeout=20), events())
        got = [t for key, t in events() if key == "InputKeyOk"]
        self.assertIn("InputTypeLong", got)
        self.assertNotIn("InputTypeShort", got)
        b.click("long")

    def test_10_volume_and_a_sound_from_the_medium(self):
        b = self.browser
        tone = bytes(v for i in range(22050) for v in ((i * 300) % 20000 - 10000).to_bytes(2, "little", signed=True))
        req = urllib.request.Request("http://127.0.0.1:%d/api/assets/upload?app_id=web&file=tone.snd" % self.port,
                                     data=tone, method="POST")
        with urllib.request.urlopen(req, timeout=limit(60)) as r:
            self.assertEqual(r.status, 200)
        b.js("document.getElementById('volume').value = 40")
        b.click_css("#volume-form button[type=submit]")
        self.answer("controls-answer", "Volume set")
        with urllib.request.urlopen("http://127.0.0.1:%d/api/audio/volume" % self.port, timeout=limit(60)) as r:
            self.assertEqual(json.loads(r.read()), {"volume": 40})
        self.sim.ok("audio", "clear")
        self.fill("sound-app", "web")
        self.fill("sound-path", "tone.snd")
        b.click_css("#sound button[type=submit]")
        self.answer("controls-answer", "Playing")
        self.assertTrue(wait_for(lambda: re.search(r"frames [1-9]", self.sim.ok("audio")), timeout=30),
                        self.sim.ok("audio"))
        b.click("sound-stop")
        self.answer("controls-answer", "Stopped")
        # A sound that is not there: the resource's refusal.
        self.fill("sound-path", "none.snd")
        b.click_css("#sound button[type=submit]")
        self.answer("controls-answer", "400 Bad Request")

    def test_11_with_every_stream_taken_the_still_frames_stand_in(self):
        b = self.browser
        self.keep_a_still_picture()
        # A brightness of its own (the page cannot follow "auto", which the light level steers).
        self.assertEqual(self.post("display/brightness?front=80"), 200)
        # The page's own two clients leave with the page (the last one stops the frame thread),
        # also while the browser keeps the page in its cache.
        mark = self.sim.mark()
        b.open("about:blank")
        self.sim.wait_line("Frame thread stopped", start=mark, timeout=60)
        others = [RawWebSocket(self.port, "/api/screen/ws") for _ in range(4)]
        try:
            for i, ws in enumerate(others):
                self.assertEqual(ws.status, 101, ws.head)
                ws.send(1, json.dumps({"display": i % 2}))
                self.assertEqual(ws.text(), "Start streaming...")
            b.open("http://127.0.0.1:%d/" % self.port)
            for state in ("front-state", "back-state"):
                b.wait(lambda: b.text(state) == "(still frames)", limit(60), "no still frames")

            def same():
                front, back = self.sim.settled_capture("front"), self.sim.settled_capture("back")
                return b.canvas("front").tobytes() == front.tobytes() and \
                    b.canvas("back").tobytes() == back.tobytes()
            self.assertTrue(wait_for(same, timeout=60), "the still frames differ from the captures")
        finally:
            for ws in others:
                ws.close()
        # The page's own streams come back once there is room.
        for state in ("front-state", "back-state"):
            b.wait(lambda: b.text(state) == "(live)", limit(60), "the stream did not come back")


PASSPHRASE = "zolt-desk-2026"
TAP = "zweb0"
DEVICE_IP = "10.0.4.20"
PEER_IP = "10.0.4.50"  # not one of the USB link's three pool addresses
KEY = "web-key9"


def tap_reason():
    if REASON:
        return REASON
    if os.geteuid() != 0:
        return "needs root for network namespaces and TAP interfaces"
    return None


@unittest.skipIf(tap_reason(), tap_reason() or "")
class PageNeedsTheKey(unittest.TestCase):
    """The USB link on a TAP interface in a namespace of the test's own; the browser runs there
    from an address outside the pool, so the access mode "key" applies to it."""

    def setUp(self):
        self.ns = "zolt-web-%d" % os.getpid()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        r = run("ip", "netns", "add", self.ns, check=False)
        if r.returncode != 0:
            self.skipTest("network namespaces are not available: " + r.stderr.strip())
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", self.ns], capture_output=True, timeout=30)
        self.nsexec = ("ip", "netns", "exec", self.ns)
        run(*self.nsexec, "ip", "link", "set", "lo", "up")
        r = run(*self.nsexec, "ip", "tuntap", "add", "dev", TAP, "mode", "tap", check=False)
        if r.returncode != 0:
            self.skipTest("TAP interfaces are not available: " + r.stderr.strip())
        data = prepare_data({"ext/apps_data/web_server/access.json":
                             json.dumps({"access_mode": 2, "access_key": KEY})},
                            data=tempfile.mkdtemp(dir=self.tmp.name))
        self.sim = Simulator("--no-default-forwards", "--usb-tap", TAP, prefix=self.nsexec, data=data,
                             switch="status", timeout=60)
        self.addCleanup(self.sim.close)
        self.assertTrue(wait_for(lambda: usbhost_status(self.sim).get("configured") == "yes", timeout=30),
                        self.sim.ok("usbhost"))
        run(*self.nsexec, "ip", "addr", "add", PEER_IP + "/24", "dev", TAP)
        run(*self.nsexec, "ip", "link", "set", TAP, "up")

    def curl_status(self, path):
        r = run(*self.nsexec, "curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}",
                "http://%s%s" % (DEVICE_IP, path), check=False)
        return r.stdout

    def test_the_page_asks_for_the_key_once_and_works_with_it(self):
        # Once the server listens (its page needs no key), the API refuses this peer without it.
        self.assertTrue(wait_for(lambda: self.curl_status("/") == "200", timeout=60), "no page")
        self.assertEqual(self.curl_status("/api/status"), "403")
        mark = self.sim.mark()
        here = os.path.dirname(os.path.abspath(__file__))
        r = run(*self.nsexec, "/usr/bin/python3", "-B", os.path.join(here, "web_browser.py"), "key-case",
                "http://%s/" % DEVICE_IP, KEY, timeout=300, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        seen = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(seen["dialogs"], 1, seen)
        self.assertEqual(seen["link"], "Connected", seen)
        self.assertEqual(seen["front_live"], "(live)", seen)
        self.assertNotEqual(seen["version"], "…", seen)
        self.sim.wait_line(SETTINGS_STARTED, start=mark, timeout=60)
        # The key never reaches the log.
        self.assertFalse(self.sim.has_line(KEY))


if __name__ == "__main__":
    unittest.main()
