"""SNTP time over the access point's LAN, the BLE radio with a simulated central, and the Matter
switch through the "matter" sub-shell on TCP 23."""

import datetime
import json
import time
import unittest

from test_wifi import DEFAULT_PASS, dhcp_connect, request, wait_wifi_api
from zoltsim import ShellClient, Simulator, SimulatorCase, log_tick, usb_forward_port, wait_api, wait_for

LAN_MS = 1700000000000
MATTER_PROMPT = b"\r\nmatter>: "


def sub_run(c, line, timeout=30):
    """A command line in the matter sub-shell; its output up to the next prompt."""
    c.send(line + "\r")
    return c.read_until(MATTER_PROMPT, timeout=timeout)
OFFSET = datetime.timedelta(hours=4)


def rtc(sim):
    return datetime.datetime.strptime(sim.ok("chip", "rtc").split("OK ")[-1].strip(), "%Y-%m-%d %H:%M:%S")


def tick(sim):
    return int(sim.ok("time").split()[-1])


class SntpTime(unittest.TestCase):
    def test_the_lan_time_reaches_the_clock_five_minutes_after_the_start(self):
        # Three times faster: the ticks of five minutes pass in 100 s. (Faster, a loaded machine
        # lets the link's own bounds in ticks run out.)
        with Simulator("--speed", "3", "--forward", "0:80", "--forward", "0:23", "--no-default-forwards") as sim:
            port = usb_forward_port(sim, 80)
            shell_port = usb_forward_port(sim, 23)
            wait_wifi_api(sim, port, timeout=180)
            sim.wait_line("Disabled in settings", timeout=60)
            started = log_tick(sim.wait_line("[SntpSvc] \033[0mService started"))
            mark = sim.mark()
            sim.ok("wifi", "lan", "time", str(LAN_MS))
            set_at = tick(sim)
            self.assertEqual(request(port, "POST", "wifi/enable")[0], 200)
            self.assertEqual(request(port, "POST", "wifi/connect", dhcp_connect())[0], 200)
            self.assertLess(tick(sim), started + 290000)
            self.assertFalse(any("SntpSvc" in line for line in sim.lines[mark:]))
            # On a loaded machine the link may drop a frame of the first attempt (its 3 s run out);
            # the next tick, five minutes later, tries again.
            line = sim.wait_line("SNTP time update successful", start=mark, timeout=320)
            since = log_tick(line) - started
            self.assertIn(since // 300000, (1, 2), line)
            self.assertLess(since % 300000, 5000, line)
            exact = sim.wait_line("Exact UTC time: ", start=mark)
            sent = LAN_MS + (log_tick(exact) - set_at)
            expected_utc = datetime.datetime.utcfromtimestamp(sent / 1000.0)
            text = exact.split("Exact UTC time: ")[1].strip()
            shown = datetime.datetime.strptime(text[:19], "%Y-%m-%d %H:%M:%S")
            # The line is written after the answer came in (name resolution, a loaded machine).
            self.assertLessEqual(abs((shown - expected_utc).total_seconds()), 3)
            self.assertRegex(text, r"^2023-11-14 22:\d\d:\d\d\.\d\d\d")
            sim.wait_line("Time adjustment from RTC: ", start=mark)

            before = tick(sim)
            clock = rtc(sim)
            after = tick(sim)
            low = datetime.datetime.utcfromtimestamp((LAN_MS + before - set_at) / 1000.0) + OFFSET
            high = datetime.datetime.utcfromtimestamp((LAN_MS + after - set_at) / 1000.0) + OFFSET
            self.assertGreaterEqual(clock, low - datetime.timedelta(seconds=1.5))
            self.assertLessEqual(clock, high + datetime.timedelta(seconds=1.5))
            self.assertEqual(clock.strftime("%Y-%m-%d %H"), "2023-11-15 02")
            with ShellClient(shell_port) as shell:
                shown = shell.run("date").decode().strip()
            date_rtc = datetime.datetime.strptime(shown[:19], "%Y-%m-%d %H:%M:%S")
            self.assertLessEqual(abs((date_rtc - rtc(sim)).total_seconds()), 10)
            for line in sim.lines:
                self.assertNotIn(DEFAULT_PASS, line)


# The BLE service's warnings of a frame the busy link did not take in time (or of an answer
# that did not come back): the request fails then, as it must.
LINK_LOSSES = ("not sent", "No answer to command", "Packet lost!", "frame lock failed",
               "unable to enqueue")


def link_lost(sim, mark):
    """True when the BLE service warned of a frame lost on the link since log mark `mark`."""
    return any(("][BLE]" in l or "][BleServiceBase]" in l) and any(t in l for t in LINK_LOSSES)
               for l in sim.lines[mark:])


def enable_until_ok(sim, port, limit=60):
    """ble/enable, which must answer 200. It is asked again only after a frame of it was lost on
    the busy link (a frame the link does not take within 100 ms is dropped and the call fails,
    with the service's warning): a refusal without such a loss fails the test."""
    deadline = time.time() + limit
    while True:
        mark = sim.mark()
        status = request(port, "POST", "ble/enable")[0]
        if status == 200:
            return
        if not link_lost(sim, mark) or time.time() > deadline:
            raise AssertionError("ble/enable answered %d without a lost frame: %s\n%s"
                                 % (status, sim.ok("ble"), "".join(sim.lines[mark:])))


class SntpWithoutWifi(unittest.TestCase):
    def test_no_worker_starts_and_only_debug_lines_appear(self):
        # Wi-Fi is off (the default settings): the five-minute attempt only asks the Wi-Fi
        # service and says so at Debug level. Three times faster, as above.
        with Simulator("--speed", "3", "--forward", "0:23", "--no-default-forwards") as sim:
            shell = ShellClient(usb_forward_port(sim, 23))
            with shell:
                started = log_tick(sim.wait_line("[SntpSvc] \033[0mService started"))
                mark = sim.mark()
                # Debug lines into the log while the shell's log stream runs.
                shell.send("log debug\r")
                shell.read_until(b"Press CTRL+C to stop...", timeout=30)
                self.assertLess(tick(sim), started + 290000)
                line = sim.wait_line("[SntpSvc] ", start=mark, timeout=320)
                self.assertIn("[D][SntpSvc]", line)
                self.assertGreaterEqual(log_tick(line) - started, 300000)
                # The attempt ends without a worker: no more lines of it a while later.
                at = tick(sim)
                self.assertTrue(wait_for(lambda: tick(sim) > at + 3000, timeout=30))
            lines = [l for l in sim.lines[mark:] if "SntpSvc" in l or "SntpTimeUpdate" in l]
            self.assertTrue(lines)
            self.assertTrue(all("[D][SntpSvc]" in l for l in lines), lines)
            self.assertTrue(any("Wifi is not connected" in l or "Failed to get Wifi info" in l
                                for l in lines), lines)
            self.assertFalse(any("Starting thread" in l for l in lines), lines)

class BleRadio(unittest.TestCase):
    def test_a_central_reads_and_is_notified_of_the_battery_level(self):
        with Simulator("--forward", "0:80", "--no-default-forwards") as sim:
            # First: the power service's estimate follows the cell's voltage through its filter.
            sim.ok("battery", "level", "20")
            port = usb_forward_port(sim, 80)
            wait_api(sim, port, timeout=180)
            # BLE is the co-processor's: asked before its link is up, the start rightly fails.
            sim.wait_line("co-processor link synchronised", timeout=120)
            self.assertEqual(request(port, "POST", "ble/enable"), (200, '{"result":"OK"}\n'))
            state = sim.ok("ble")
            self.assertIn("state advertising services 4", state)
            self.assertIn(" inits 4 ", state)
            # The Device Information values are the device's own texts.
            serial = [w for w in state.split() if w.startswith("0.0=")][0][4:]
            self.assertEqual(len(serial), 2 * 24)
            sim.ok("ble", "central", "connect")
            # The power service's estimate from the cell's voltage: within a point of the model's.
            deadline = time.time() + 120
            while abs(int(sim.ok("ble", "central", "read", "1", "0").split()[-1], 16) - 20) > 1:
                self.assertLess(time.time(), deadline, sim.ok("ble"))
                time.sleep(0.1)
            status = bytes.fromhex(sim.ok("ble", "central", "read", "1", "1").split()[-1])
            state = status[1] | status[2] << 8
            # Present, no wired source, discharging, level good, charging type 2.
            self.assertEqual((status[0], state & 1, (state >> 1) & 3, (state >> 5) & 3, (state >> 7) & 3,
                              (state >> 9) & 7), (0, 1, 0, 2, 1, 2))
            sim.ok("ble", "central", "subscribe", "1", "0")
            sim.ok("battery", "level", "30")
            deadline = time.time() + 120
            while not any(abs(int(n.split()[-1], 16) - 30) <= 1
                          for n in sim.ok("ble", "central", "notifications").split("; ")[1:] if n.startswith("1.0 ")):
                self.assertLess(time.time(), deadline, sim.ok("ble", "central", "notifications"))
                time.sleep(0.2)
            # A second start initialises nothing again; disable answers too.
            self.assertEqual(request(port, "POST", "ble/disable")[0], 200)
            self.assertEqual(request(port, "POST", "ble/enable")[0], 200)
            self.assertIn(" inits 4 ", sim.ok("ble"))
            # Frames the device must refuse leave it answering.
            for hexframe in ("02060900" + "03000000" + "000102",  # service index 9
                             "0106010040000000" + "00" * 64,        # 64 data bytes
                             "0002"):                               # shorter than a header
                sim.ok("ble", "inject", hexframe)
            sim.ok("ble", "inject", "0106010000020000" + "00" * 512)  # 520 bytes
            self.assertEqual(request(port, "POST", "ble/enable")[0], 200)
            self.assertIn("state advertising services 4", sim.ok("ble"))
            # The co-processor restarts (its reset line pulled low from outside): its radio comes
            # back in Reset without services, and the next start initialises them again.
            sim.ok("chip", "drive", "PA4", "0")
            time.sleep(0.3)
            sim.ok("chip", "drive", "PA4", "z")
            deadline = time.time() + 60
            while not sim.ok("link").startswith("OK synchronised syncs 2"):
                self.assertLess(time.time(), deadline, sim.ok("link"))
                time.sleep(0.1)
            self.assertIn("state reset services 0", sim.ok("ble"))
            # An initialisation the busy link lost is made again by the next start; a start
            # that lost nothing must leave all four services up.
            deadline = time.time() + 60
            while True:
                mark = sim.mark()
                enable_until_ok(sim, port)
                if "state advertising services 4" in sim.ok("ble"):
                    break
                self.assertTrue(link_lost(sim, mark), sim.ok("ble"))
                self.assertLess(time.time(), deadline, sim.ok("ble"))
            self.assertGreaterEqual(int(sim.ok("ble").split(" inits ")[1].split()[0]), 8)

    def test_a_silent_radio_answers_404_once_the_bound_has_passed(self):
        # In real time: scaled, a loaded machine lets the link's own bounds in ticks run out.
        speed = 1
        with Simulator("--forward", "0:80", "--no-default-forwards") as sim:
            port = usb_forward_port(sim, 80)
            wait_api(sim, port, timeout=180)
            enable_until_ok(sim, port)
            sim.ok("ble", "silent", "on")
            start = time.monotonic()
            status, text = request(port, "POST", "ble/enable")
            elapsed = time.monotonic() - start
            self.assertEqual((status, json.loads(text)), (404, {"error": "Unable to start BLE"}))
            self.assertGreaterEqual(elapsed, 10.0 / speed * 0.9)
            self.assertLess(elapsed, 10.0 / speed + 1.0)
            sim.ok("ble", "silent", "off")
            enable_until_ok(sim, port)


class MatterSwitch(SimulatorCase):
    OPTIONS = ("--forward", "0:23", "--no-default-forwards")

    @classmethod
    def prepare(cls):
        cls.port = usb_forward_port(cls.sim, 23)

    def open_matter(self):
        c = ShellClient(self.port)
        c.send("matter\r")
        banner = c.read_until(MATTER_PROMPT, timeout=30)
        return c, banner

    def test_set_sends_the_request_and_bad_arguments_print_the_usage(self):
        c, banner = self.open_matter()
        with c:
            self.assertIn(b"Virtual device state:\r\n  Switch 1: \033[31moff\033[0m\r\n", banner)
            before = self.sim.ok("matter")
            out = sub_run(c, "set lamp on")
            self.assertIn(b"Usage: set <device> <state>\r\n  device: switch1\r\n  state: on|off\r\n", out)
            out = sub_run(c, "set switch1", timeout=30)
            self.assertIn(b"Usage: set", out)
            self.assertEqual(self.sim.ok("matter"), before)
            sub_run(c, "set SWITCH1 ON", timeout=30)
            deadline = time.time() + 20
            while not self.sim.ok("matter").endswith(" 010001"):
                self.assertLess(time.time(), deadline, self.sim.ok("matter"))
                time.sleep(0.05)
            sub_run(c, "set switch1 off", timeout=30)
            c.send("exit\r")
            c.read_until(b"\r\n>: ", timeout=30)
            self.assertEqual(c.run("echo hi").strip(), b"hi")

    def test_updates_reach_every_sub_shell_and_echoes_never_hang_a_set(self):
        self.sim.ok("matter", "commission")
        first, _ = self.open_matter()
        second, _ = self.open_matter()
        with first, second:
            self.sim.ok("matter", "switch", "on")
            for c in (first, second):
                c.read_until(b"State update: Switch 1: \033[32mon\033[0m", timeout=30)
            self.sim.ok("matter", "echo", "on")
            try:
                for i in range(20):
                    for c in (first, second):
                        sub_run(c, "set switch1 %s" % ("on" if i % 2 else "off"), timeout=30)
            finally:
                self.sim.ok("matter", "echo", "off")
            # Malformed frames are dropped and the switch keeps working.
            for frame in ("0000", "00000100", "050001", "000101"):
                self.sim.ok("matter", "inject", frame)
            for _ in range(10):
                self.sim.ok("matter", "inject", "000000")
            self.sim.ok("matter", "switch", "off")
            first.read_until(b"Switch 1: \033[31moff\033[0m", timeout=30)
            self.sim.ok("matter", "switch", "on")
            first.read_until(b"Switch 1: \033[32mon\033[0m", timeout=30)
            out = sub_run(first, "reset")
            self.assertIn(b"Done. Please do a manual hardware reset of both chips.", out)
            deadline = time.time() + 20
            while "commissioned no" not in self.sim.ok("matter"):
                self.assertLess(time.time(), deadline)
                time.sleep(0.05)
            rc, out, err = self.sim.ctl("matter", "switch", "on")
            self.assertNotEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
