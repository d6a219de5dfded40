"""Every screen of the device, as the owner reaches it, in one description that the gallery
(`./zolt gallery DIR`) and the clipping test share: a new screen is added here, once.

The walk is a list of acts; each act starts a simulator on manual time over its own data folder
and goes through its screens in order, each screen reached from the one before by the owner's
controls (keys, the encoder, the mode switch, the battery, the shell). At every screen the walker
calls `visit(sim, screen)`.

`check_labels` is the clipping rule over the simulator's label survey (`gui labels`): every shown
text lies whole inside the area it may draw in and inside its display, and no word of it is
broken across lines, except where the device is meant to cut or scroll a text (`MAY_BE_CUT`).
"""

import json
import os
import re
import shutil
import time

from zoltsim import ShellClient, Simulator, prepare_data, usb_forward_port, zolt_settings, ZOLT_SETTINGS

LOADER = "[Loader] \x1b[0m"
TIMER = "[ZoltTimer] \x1b[0m"


class Screen:
    """A screen: its name (the captures' file names), what it shows, how it is reached from the
    screen before it, and whether it opens a front list (its first picture must show the focused
    row centred)."""

    def __init__(self, name, title, steps, front_list=False):
        self.name = name
        self.title = title
        self.steps = steps
        self.front_list = front_list


class Act:
    """A simulator run: its start (mode switch, settings file, options) and its screens."""

    def __init__(self, name, screens, switch="zolt", files=None, options=()):
        self.name = name
        self.screens = screens
        self.switch = switch
        self.files = files or {}
        self.options = options


# ---- steps: each a function of the simulator ----

def advance(ms):
    """Moves time by `ms` (a step of any length waits for the co-processor link's transfers)."""
    def step(sim):
        sim.advance(ms, step=500)
    return step


def until(text, limit=30000):
    """Moves time until a log line holds `text`, looking from the start of the step before
    (a key's answer may be logged before this step begins)."""
    def step(sim):
        mark = getattr(sim, "gallery_step_before", 0)
        sim.advance_until(text, mark, step=200, limit=limit)
    return step


def key(name, kind="short"):
    def step(sim):
        sim.ok("key", name, kind)
    return step


def hold(name, ms):
    """A key held for `ms` of the device's time."""
    def step(sim):
        sim.ok("key", name, "press")
        sim.advance(ms)
        sim.ok("key", name, "release")
    return step


def encoder(n):
    def step(sim):
        if n:
            sim.ok("encoder", "%+d" % n)
    return step


def switch(position):
    def step(sim):
        sim.ok("switch", position)
    return step


def ctl(*words):
    def step(sim):
        sim.ok(*words)
    return step


def shell(line, until_text):
    """A line on the shell over the USB link: time moves until the log shows `until_text` (the
    shell answers only after the device has done the work)."""
    def step(sim):
        client = getattr(sim, "gallery_shell", None)
        if client is None:
            client = sim.gallery_shell = ShellClient(usb_forward_port(sim, 23))
        mark = sim.mark()
        client.send((line + "\r\n").encode())
        sim.advance_until(until_text, mark, limit=20000)
    return step


def http(method, path, body, until_text):
    """A request to the web server over the USB link, sent from a thread while time moves until
    the log shows `until_text` (the server answers once the device has done the work)."""
    def step(sim):
        import threading
        import urllib.request
        port = usb_forward_port(sim, 80)
        data = json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                     method=method)
        answer = {}

        def send():
            try:
                with urllib.request.urlopen(req, timeout=60) as r:
                    answer["status"] = r.status
            except Exception as e:  # reported below, after time has moved
                answer["error"] = e
        mark = sim.mark()
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        sim.advance_until(until_text, mark, limit=20000)
        deadline = time.time() + 30
        while sender.is_alive() and time.time() < deadline:
            sim.advance(100)
        sender.join(timeout=1)
        if answer.get("status") != 200:
            raise AssertionError("%s %s -> %s" % (method, path, answer))
    return step


def steps(*parts):
    out = []
    for part in parts:
        out.extend(part if isinstance(part, list) else [part])
    return out


def open_debug(rows_down, name):
    """From the Settings list on "Debug apps": into the list, down to a row, Ok."""
    def mark(sim):
        sim.gallery_app_mark = sim.mark()
    return steps(encoder(rows_down), advance(300), mark, key("ok"),
                 until(LOADER + "Starting " + name), advance(1500))


def leave_debug():
    """A diagnostic application ends on its exit key, a short Back or (Input Test) a long one;
    the desktop then starts Settings again, on its title card."""
    def step(sim):
        if sim.has_line(LOADER + "Starting Settings", sim.gallery_app_mark):
            # It ended by itself (the HTTPS test without a network).
            sim.advance(2000, step=500)
            return
        mark = sim.mark()
        sim.ok("key", "back", "short")
        try:
            sim.advance(1000, step=500)
            if not sim.has_line(LOADER + "Starting Settings", mark):
                hold("back", 1200)(sim)
        except AssertionError:
            # The BLE test reboots the device once it has ended: the simulator starts again.
            sim.wait_line("system reset", timeout=10, start=mark)
            sim.wait_line("Startup complete", timeout=60, start=mark)
            # The new simulator process binds its control socket anew (see Simulator.reset).
            deadline = time.time() + 30
            while sim.ctl("time")[0] != 0 and time.time() < deadline:
                time.sleep(0.05)
        sim.advance_until(LOADER + "Starting Settings", mark, step=200, limit=20000)
        sim.advance(2000, step=500)
    return [step]


def to_debug_list():
    return steps(key("ok"), advance(700), encoder(2), advance(300), key("ok"), advance(700))


# The diagnostic applications in the order of their table.
DEBUG_APPS = ["About", "Clock", "Power", "AnimationPlayer", "Lottie Player", "HTTPS Test", "Sound",
              "Input Test", "Gui Test", "LightSensorTest", "FrontDisplayTest", "BackDisplayTest",
              "StorageBenchmark", "Ble PER Test", "WiFi PER Test", "WiFi Adaptive Test", "Dummy"]


def debug_screens(first, end):
    out = [Screen("settings-title-first-%d" % first, "Settings position: its title card",
                  steps(until(LOADER + "Starting Settings"), advance(1500)))]
    for row, name in list(enumerate(DEBUG_APPS))[first:end]:
        slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
        out.append(Screen("debug-%02d-%s" % (row, slug), "Settings > Debug apps > " + name,
                          steps(to_debug_list(), open_debug(row, name))))
        out.append(Screen("debug-%02d-%s-after-2s" % (row, slug), name + ", two seconds on",
                          steps(advance(2000))))
        out.append(Screen("settings-title-after-%s" % slug, "Settings again after " + name,
                          leave_debug()))
    return out


ZOLT_DEMO = dict(mode="interval", work_time=5, rest_time=5, cycle_count=2, enable_demo_mode=True)


ACTS = [
    Act("zolt-interval", [
        Screen("zolt-start", "Zolt position: the focus timer's Start menu",
               steps(until(LOADER + "Starting Zolt"), advance(1500))),
        Screen("zolt-overview", "Start chosen: the interval overview",
               steps(key("ok"), advance(800))),
        Screen("zolt-running-work", "The running timer, work interval",
               steps(until(TIMER + "Started"), advance(2500))),
        Screen("zolt-paused", "Start pauses the timer",
               steps(key("start"), until(TIMER + "Paused"), advance(1500))),
        Screen("zolt-resumed", "Back resumes it",
               steps(key("back"), until(TIMER + "Resumed"), advance(1500))),
        Screen("zolt-progress", "The work interval ends: the session's progress",
               steps(until(TIMER + "Current state: Work", limit=40000), advance(2500))),
        Screen("zolt-next", "Then the next interval waits for Start",
               steps(advance(4500))),
        Screen("zolt-running-rest", "The rest interval runs",
               steps(hold("start", 300), until(TIMER + "Resumed"), advance(2500))),
        Screen("zolt-stopped", "Back twice stops the timer: the Start menu again",
               steps(key("start"), until(TIMER + "Paused"), advance(800), key("back"),
                     advance(1200), key("back"), advance(1500))),
    ], files={ZOLT_SETTINGS: zolt_settings(**ZOLT_DEMO)}),
    Act("zolt-setup", [
        Screen("zolt-start-simple", "The Start menu over a simple timer",
               steps(until(LOADER + "Starting Zolt"), advance(1500))),
        Screen("zolt-setup-menu", "SETUP: the setup menu",
               steps(encoder(1), advance(500), key("ok"), advance(700)), front_list=True),
        Screen("zolt-setup-timer", "Setup > Timer: the timer's settings list",
               steps(key("ok"), advance(700)), front_list=True),
        Screen("zolt-setup-timer-edit", "Editing the mode",
               steps(key("ok"), advance(400))),
        Screen("zolt-setup-timer-work", "The work time row",
               steps(key("back"), advance(400), encoder(1), advance(400))),
        Screen("zolt-setup-timer-last", "The list's last row",
               steps(encoder(6), advance(600))),
        Screen("zolt-setup-theme", "Setup > Theme",
               steps(key("back"), advance(700), encoder(1), advance(400), key("ok"),
                     advance(700))),
        Screen("zolt-running-simple", "Back to Start, a simple timer runs",
               steps(key("back"), advance(700), key("back"), advance(1000), encoder(-1),
                     advance(400), key("ok"), until(TIMER + "Started"), advance(2500))),
    ], files={ZOLT_SETTINGS: zolt_settings(mode="simple", time=25)}),
    Act("zolt-infinite", [
        Screen("zolt-start-infinite", "The Start menu over the timer without an end",
               steps(until(LOADER + "Starting Zolt"), advance(1500))),
        Screen("zolt-running-infinite", "The timer without an end runs",
               steps(key("ok"), until(TIMER + "Started"), advance(2500))),
        Screen("zolt-infinite-up", "Up gives it five minutes",
               steps(key("up"), advance(1500))),
    ], files={ZOLT_SETTINGS: zolt_settings(mode="infinite")}),
    Act("positions", [
        Screen("custom-status", "Status position: the custom status",
               steps(until(LOADER + "Starting Custom"), advance(2500))),
        Screen("soft-off", "Off position: the turn-off animation, the back asleep",
               steps(switch("off"), until(LOADER + "Starting"), advance(3000))),
        Screen("apps-title", "Apps position: its title card",
               steps(switch("apps"), until(LOADER + "Starting"), advance(1500))),
        Screen("apps-coming-soon", "Ok on it: the placeholder",
               steps(key("ok"), advance(1000))),
        Screen("settings-title", "Settings position: its title card",
               steps(switch("settings"), until(LOADER + "Starting Settings"), advance(1500))),
        Screen("settings-list", "Ok: the settings list, Sound first",
               steps(key("ok"), advance(700)), front_list=True),
        Screen("settings-list-brightness", "The Brightness row",
               steps(encoder(1), advance(400))),
        Screen("settings-list-debug", "The Debug apps row",
               steps(encoder(1), advance(400))),
        Screen("settings-brightness", "Brightness: its slider",
               steps(encoder(-1), advance(400), key("ok"), advance(700))),
        Screen("settings-brightness-step", "A step down",
               steps(encoder(-1), advance(400))),
        Screen("settings-sound", "Sound: its slider",
               steps(key("back"), advance(700), encoder(-1), advance(400), key("ok"),
                     advance(700))),
        Screen("settings-debug-list", "Debug apps: the list of diagnostic applications",
               steps(key("back"), advance(700), encoder(2), advance(400), key("ok"),
                     advance(700)), front_list=True),
        Screen("settings-debug-list-end", "Its last row",
               steps(encoder(16), advance(600))),
        Screen("settings-title-again", "Back twice: the title card",
               steps(key("back"), advance(700), key("back"), advance(1500))),
    ], switch="status"),
    Act("debug-apps-1", debug_screens(0, 9), switch="settings"),
    Act("debug-apps-2", debug_screens(9, len(DEBUG_APPS)), switch="settings"),
    Act("messages", [
        Screen("message-settings", "Settings, before the shell starts something",
               steps(until(LOADER + "Starting Settings"), advance(1500))),
        Screen("message-loader-error", "An application that is not there: the loader's error",
               steps(shell("loader open Bogus", LOADER + "Starting Message"), advance(1000))),
        Screen("message-hello", "The message application without a text",
               steps(key("back"), until(LOADER + "Starting Settings"), advance(1000),
                     shell("loader open Message", LOADER + "Starting Message"), advance(1000))),
    ], switch="settings", options=("--no-default-forwards", "--forward", "0:23")),
    Act("canvas", [
        Screen("canvas-settings", "Settings, before a client draws",
               steps(until(LOADER + "Starting Settings"), advance(1500))),
        Screen("canvas-drawing", "A client draws a text on each display",
               steps(http("POST", "/api/display/draw", {"app_id": "gallery", "elements": [
                   {"id": "f", "type": "text", "text": "Hello desk", "x": 2, "y": 4},
                   {"id": "b", "type": "text", "text": "Drawn by a client", "x": 8, "y": 30,
                    "display": "back"}]},
                   LOADER + "Starting Canvas"), advance(1000))),
    ], switch="settings", options=("--no-default-forwards", "--forward", "0:80")),
    Act("supervisor", [
        Screen("supervisor-start", "Zolt, on battery",
               steps(until(LOADER + "Starting Zolt"), advance(1500), ctl("usb", "off"),
                     advance(1000))),
        Screen("supervisor-battery-low", "Battery low",
               steps(ctl("battery", "level", "13"), until("Battery low warning received"),
                     advance(500))),
        Screen("supervisor-battery-critical", "Battery critical: the power-off countdown",
               steps(advance(5500), ctl("battery", "level", "2"),
                     until("Battery critical warning received"), advance(1500))),
        Screen("supervisor-battery-charging", "USB power ends it; the battery charges",
               steps(ctl("usb", "on"), until("Clearing battery critical warning"),
                     advance(1500))),
        Screen("supervisor-no-battery", "No battery",
               steps(ctl("battery", "absent"), advance(3000))),
        Screen("status-bar-full", "A full battery: the status bar's gauge at 100",
               steps(ctl("battery", "present"), ctl("battery", "level", "100"),
                     advance(4000))),
    ]),
]


# ---- the clipping rule ----

# Texts the device is meant to cut or to scroll, each with the reason; matched on the classes
# from the screen down to the label.
MAY_BE_CUT = [
    # A menu row's sub-label is clipped when too long (its theme gives it a maximum width).
    (re.compile(r"(^|>)menu-sublabel$"), "a menu row's sub-label is clipped when too long"),
]
# Rows of a list other than the focused one scroll past the list's edges: on the front only the
# focused row is whole, its neighbours peek in above and below it. A text in any other object
# that scrolls up and down (a window whose content is taller than it) must fit its width only.
LIST_ROW = re.compile(r">(menu-item|submenu-item|var-item)(>|$)")
SCROLLING_MODES = (2, 3)  # LVGL's scrolling long modes


def survey(sim):
    """The simulator's label survey: one dict per shown label."""
    answer = sim.ok("gui", "labels")
    return json.loads(answer[answer.index("["):])


def display_area(name):
    return (0, 0, 71, 15) if name == "front" else (0, 0, 159, 79)


def inside(inner, outer):
    return (inner[0] >= outer[0] and inner[1] >= outer[1] and inner[2] <= outer[2]
            and inner[3] <= outer[3])


def check_labels(labels):
    """The texts that break the rule, as lines naming the display, the text and the fault."""
    faults = []
    for label in labels:
        chain = label["chain"]
        if any(pattern.search(chain) for pattern, _ in MAY_BE_CUT):
            continue
        if label["long_mode"] in SCROLLING_MODES:
            continue
        where = "%s %r (%s)" % (label["display"], label["text"], chain)
        if label["broken_word"]:
            faults.append("%s: a word is broken across lines" % where)
        ink, drawn_in = label["ink"], label["drawn_in"]
        if LIST_ROW.search(chain):
            # Only the focused row must be whole.
            if label["row_focused"] == 0:
                continue
        elif label.get("in_scroller"):
            # A text in a window that scrolls up and down (About's, scroll bar mode Auto) shows
            # the rows in view: only its width must fit.
            ink = [ink[0], drawn_in[1], ink[2], drawn_in[3]]
        if not inside(ink, display_area(label["display"])):
            faults.append("%s: ink %s reaches outside the display" % (where, ink))
        elif not inside(ink, drawn_in):
            faults.append("%s: ink %s is cut to %s" % (where, ink, drawn_in))
    return faults


def focused_front_row_centred(labels):
    """On the front, the focused list row's text is centred (within a row), or None when no
    focused list row shows."""
    rows = [l for l in labels if l["display"] == "front" and LIST_ROW.search(l["chain"])
            and l["row_focused"] == 1]
    if not rows:
        return None
    top = min(l["content"][1] for l in rows)
    bottom = max(l["content"][3] for l in rows)
    return abs((top + bottom) - 15) <= 2


# ---- the walk ----

def walk(visit, acts=None, log=None):
    """Runs every act (or those named in `acts`), calling `visit(sim, screen)` at each screen."""
    for act in ACTS:
        if acts and act.name not in acts:
            continue
        data = prepare_data(act.files)
        try:
            with Simulator("--manual-time", *act.options, data=data, switch=act.switch) as sim:
                before = 0
                for screen in act.screens:
                    for step in screen.steps:
                        sim.gallery_step_before = before
                        before = sim.mark()
                        step(sim)
                    if log:
                        log("%s: %s" % (screen.name, screen.title))
                    visit(sim, screen)
                client = getattr(sim, "gallery_shell", None)
                if client is not None:
                    client.close()
        finally:
            shutil.rmtree(data, True)
