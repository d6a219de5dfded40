"""The shell on TCP port 23 through the USB link's loopback forward: byte-exact exchanges, real
telnet, the co-processor's shell, the connection cap, input and output paths under load, and
the board commands against the board models."""

import os
import pty
import re
import select
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from zoltsim import SHELL_PROMPT, SLOWDOWN, ShellClient, Simulator, limit, usb_forward_port, wait_until

FORWARD = ("--no-default-forwards", "--forward", "0:23", "--forward", "0:80")
# Where the mode switch rests: the custom status application at Status turns the status lights
# off as it starts and then waits for its owner, so nothing sends lights or plays sounds behind
# the shell's commands once it runs.
QUIET_SWITCH = "status"
SHELL_SERVER_STARTED = "[CliSocketServer] \x1b[0mStarted"


class ShellTest(unittest.TestCase):
    """One simulator for the cases that leave the device as they found it."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(*FORWARD, switch=QUIET_SWITCH)
        cls.port = usb_forward_port(cls.sim, 23)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def shell(self):
        return ShellClient(self.port)

    def tearDown(self):
        self.sim.ok("coproc", "shell", "fault", "none")
        # Every shell of a case has torn down before the next one starts.
        wait_until(lambda: self.count_shells() == 0, 120, "shells to end")

    def count_shells(self):
        # Threads named "CliSocketClient" in one `top 0` from a fresh shell, less its own. Each
        # case hangs up what it opened, so a slot is free for the probe: a refused probe fails.
        with ShellClient(self.port) as probe:
            table = probe.run("top 0").decode(errors="replace")
            probe.hang_up()
        return table.count("CliSocketClient") - 1

    def test_banner_and_byte_exact_exchanges(self):
        cases = [
            (b"echo hi\r", b"echo hi\r\nhi\r\n" + SHELL_PROMPT),
            (b"\r", SHELL_PROMPT),
            (b"nosuch x\r",
             b"nosuch x\r\n\x1b[31mcould not find command `nosuch`, try `help`\x1b[0m" + SHELL_PROMPT),
            (b"ab\x7f\r",
             b"ab\x1b[1D\x1b[0K\r\n\x1b[31mcould not find command `a`, try `help`\x1b[0m" + SHELL_PROMPT),
            (b"sysctl\r",
             b"sysctl\r\nUsage:\r\nsysctl <cmd>\r\nCmd list:\r\n\tdebug - enables or disables debug mode\r\n"
             + SHELL_PROMPT),
            (b"sysctl debug 2\r",
             b"sysctl debug 2\r\nsysctl debug: illegal option -- 2\r\nusage: sysctl debug <1|0>" + SHELL_PROMPT),
            (b"status_lights 256 0 0\r",
             b"status_lights 256 0 0\r\nUsage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n" + SHELL_PROMPT),
        ]
        with self.shell() as c:
            self.assertIn(b"Run `help` or `?` to list available commands\r\n", c.banner)
            self.assertIn(b"Firmware version: ", c.banner)
            for sent, expected in cases:
                with self.subTest(sent=sent):
                    c.send(sent)
                    self.assertEqual(c.read_until(SHELL_PROMPT), expected)
            c.send(b"exit\r")
            self.assertEqual(c.read_until_closed(), b"exit\r\n")
        with self.shell() as c:
            c.send(b"\x04")
            self.assertEqual(c.read_until_closed(), b"^D")

    def test_busybox_telnet_on_a_terminal(self):
        master, slave = pty.openpty()
        proc = subprocess.Popen(["busybox", "telnet", "127.0.0.1", str(self.port)],
                                stdin=slave, stdout=slave, stderr=slave, close_fds=True)
        os.close(slave)
        seen = b""

        def read_for(text, timeout=30):
            nonlocal seen
            deadline = time.time() + timeout
            while text not in seen and time.time() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        seen += os.read(master, 4096)
                    except OSError:
                        break
            self.assertIn(text, seen)

        try:
            read_for(b">: ")
            self.assertIn(b"Run `help`", seen)
            os.write(master, b"echo hi\n")
            # The terminal turns each line end into CR LF, so "hi\r\n" reads "hi\r\r\n".
            read_for(b"\nhi\r\r\n")
        finally:
            proc.kill()
            proc.wait()
            os.close(master)

    def test_device_info_against_the_co_processor(self):
        with self.shell() as c:
            out = c.run("device_info").decode()
            self.assertRegex(out, r"u5_hardware_uid\s+: [0-9a-f]+\r\n")
            self.assertIn("firmware_version        : ", out)
            self.assertIn("wifi_mac                : ", out)
            self.assertTrue(out.endswith("%-30s: ok\r\n" % "sl_intercom_status"), out)
            for fault, bound in (("mute", 3 + 10), ("no-prompt", 5 + 10)):
                with self.subTest(fault=fault):
                    self.sim.ok("coproc", "shell", "fault", fault)
                    start = time.time()
                    out = c.run("device_info", timeout=bound + 20).decode()
                    self.assertLess(time.time() - start, bound)
                    self.assertTrue(out.endswith("%-30s: error\r\n" % "sl_intercom_status"), out)
            self.sim.ok("coproc", "shell", "fault", "none")
            self.assertTrue(c.run("device_info").decode().endswith(": ok\r\n"))

    def test_two_shells_one_holds_the_co_processor_s_shell(self):
        with self.shell() as a, self.shell() as b:
            a.send("sl_cli\r")
            a.read_until(b"917>: ")
            self.assertTrue(b.run("device_info").decode().endswith(": error\r\n"))
            self.assertEqual(b.run("sl_cli"), b"Co-processor shell is busy")
            a.send("exit\r")
            a.read_until(SHELL_PROMPT)
            self.assertTrue(b.run("device_info").decode().endswith(": ok\r\n"))

    def test_sl_cli_reaches_the_co_processor_s_shell_and_returns(self):
        with self.shell() as c:
            c.send("sl_cli\r")
            self.assertEqual(c.read_until(b"917>: "), b"sl_cli\r\n\r\n917>: ")
            c.send("device_info\r")
            out = c.read_until(b"917>: ")
            self.assertIn(b"wireless_stack_version", out)
            c.send("exit\r")
            self.assertEqual(c.read_until(SHELL_PROMPT), b"exit\r\n" + SHELL_PROMPT)
            self.assertEqual(c.run("echo back"), b"back\r\n")

    def test_a_flooding_co_processor_does_not_hold_up_keys(self):
        self.sim.ok("coproc", "shell", "fault", "flood")
        with self.shell() as watcher, self.shell() as flooded:
            watcher.send("input dump\r")
            watcher.read_until(b"Press CTRL+C to stop\r\n")
            flooded.send("sl_cli\r")
            flooded.read_until(b"917>: ")
            flooded.send("device_info\r")
            # The client stops reading while the co-processor keeps sending.
            wait_until(lambda: "flood" in self.sim.ok("coproc", "shell"), 20, "flood")
            time.sleep(1)
            self.sim.ok("key", "ok", "short")
            watcher.read_until(b"key: InputKeyOk type: InputTypeShort\r\n", timeout=20)
            self.sim.ok("coproc", "shell", "fault", "none")
            watcher.send(b"\x03")
            watcher.read_until(SHELL_PROMPT, timeout=20)

    def test_a_long_paste_reaches_echo_whole(self):
        text = "".join(chr(ord("a") + i % 26) for i in range(3000))
        with self.shell() as c:
            self.assertEqual(c.run("echo " + text, timeout=60), text.encode() + b"\r\n")

    def test_long_output_arrives_whole_to_a_reader_in_bursts(self):
        lines = ["line %03d %s" % (i, "x" * 100) for i in range(200)]
        with self.shell() as c:
            c.send("".join("echo %s\r" % line for line in lines[:5]))
            for i in range(0, 200, 5):
                if i:
                    c.send("".join("echo %s\r" % line for line in lines[i:i + 5]))
                for line in lines[i:i + 5]:
                    out = c.read_until(SHELL_PROMPT, timeout=60)
                    self.assertEqual(out, ("echo %s\r\n%s\r\n" % (line, line)).encode() + SHELL_PROMPT)
                if i % 50 == 0:
                    time.sleep(0.3)

    def test_a_fifth_shell_is_refused_until_one_closes(self):
        shells = [self.shell() for _ in range(4)]
        try:
            with ShellClient(self.port, wait_prompt=False) as fifth:
                self.assertEqual(fifth.read_until_closed(), b"Too many shell connections\r\n")
            # Once the device's close has arrived the slot is free: the next one is let in at
            # once, never on a later try.
            shells.pop().hang_up()
            with self.shell() as again:
                self.assertEqual(again.run("echo in"), b"in\r\n")
                again.hang_up()
        finally:
            for s in shells:
                s.hang_up()

    def test_back_to_back_reconnects_are_never_refused(self):
        held = [self.shell() for _ in range(2)]
        try:
            for h in held:
                h.send("log\r")
                h.read_until(b"Press CTRL+C to stop...\r\n")
            # Closed by the device, by a FIN or a reset from the client, and reconnected at once:
            # the next shell is let in on its first try every time.
            for i in range(200):
                c = self.shell()
                kind = i % 4
                if kind == 0:
                    c.send("exit\r")
                    self.assertEqual(c.read_until_closed(), b"exit\r\n")
                elif kind == 3:
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                c.close()
        finally:
            for h in held:
                h.hang_up()

    def free_heap(self):
        with self.shell() as c:
            free = int(re.search(rb"Free heap size: (\d+)", c.run("free")).group(1))
            c.hang_up()
        return free

    def test_a_line_without_end_stops_at_its_bound_while_others_are_served(self):
        before = self.free_heap()
        flooder = self.shell()
        echoed = bytearray()
        reading = threading.Thread(target=self._drain, args=(flooder.sock, echoed))
        reading.start()
        try:
            # The flooder reads what comes back, so nothing but the line's bound holds it. The
            # shell takes every byte the host's buffers hold before it sees the end, so a
            # slower build floods less (still hundreds of times the line's bound).
            blob = b"x" * int(4 * 1024 * 1024 / SLOWDOWN)
            flooder.sock.settimeout(limit(60))
            flooder.sock.sendall(blob)
            # Meanwhile another shell and the web server answer, and the line has not grown
            # past its bound.
            with self.shell() as other:
                self.assertEqual(other.run("echo fine"), b"fine\r\n")
                during = int(re.search(rb"Free heap size: (\d+)", other.run("free")).group(1))
                other.hang_up()
            api = usb_forward_port(self.sim, 80)
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/" % api, timeout=limit(30)) as r:
                    status = r.status
            except urllib.error.HTTPError as answer:
                status = answer.code
            self.assertLess(status, 500)
            self.assertLess(before - during, 64 * 1024)
        finally:
            flooder.sock.shutdown(socket.SHUT_WR)
            reading.join(limit(120))
            flooder.close()
        # What came back: the first 4096 characters, then a bell for every other one.
        self.assertEqual(bytes(echoed[:4096]), b"x" * 4096)
        self.assertEqual(bytes(echoed[4096:4096 + 64]), b"\a" * 64)

    @staticmethod
    def _drain(sock, into):
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            if len(into) < 8192:
                into += data

    def test_connections_dropped_at_once_leave_the_heap_as_it_was(self):
        wait_until(lambda: self.count_shells() == 0, 120, "shells to end")
        before = self.free_heap()
        for i in range(300):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=limit(30))
            if i % 2:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.close()
            # The device may not have seen the last three closes yet: they and the probe fit
            # the four slots.
            if i % 3 == 2:
                wait_until(lambda: self.count_shells() == 0, 120, "shells to end")
        wait_until(lambda: self.count_shells() == 0, 120, "shells to end")
        after = self.free_heap()
        # A dropped connection that kept its pipe would hold about 2.5 KB: 300 of them, 750 KB.
        # TIME_WAIT control blocks and the stack's pools may hold a few KiB meanwhile.
        self.assertLess(abs(before - after), 64 * 1024)

    def test_connect_close_cycles_leave_threads_and_heap_as_they_were(self):
        def figures():
            with self.shell() as c:
                threads = len(re.findall(r"\r\n\S+\s+\S+\s+(?:Running|Ready|Blocked|Suspended)",
                                         c.run("top 0").decode(errors="replace")))
                free = int(re.search(rb"Free heap size: (\d+)", c.run("free")).group(1))
            return threads, free

        def cycle(kind):
            # At most one connection is still closing: a refusal is a fault, never tried again.
            c = self.shell()
            if kind == "exit":
                c.send("exit\r")
                c.read_until_closed()
            elif kind == "log":
                c.send("log\r")
                c.read_until(b"Press CTRL+C to stop...\r\n")
            elif kind == "rst":
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.close()

        cycle("prompt")
        wait_until(lambda: self.count_shells() == 0, 120, "shells to end")
        threads, free = figures()
        kinds = ["prompt", "exit", "log", "rst"]
        for i in range(200):
            cycle(kinds[i % 4])
            if i % 8 == 7:
                wait_until(lambda: self.count_shells() == 0, 120, "shells to end")
        wait_until(lambda: self.count_shells() == 0, 120, "shells to end")
        threads_after, free_after = figures()
        self.assertEqual(threads_after, threads)
        # TIME_WAIT control blocks and the stack's pools may hold a few KiB meanwhile.
        self.assertLess(abs(free - free_after), 64 * 1024)


class HeldInputTest(unittest.TestCase):
    """A shell whose input is held back by the stack, on a simulator of its own (the bridge
    keeps that connection open)."""

    def setUp(self):
        self.sim = Simulator(*FORWARD, switch=QUIET_SWITCH)
        self.port = usb_forward_port(self.sim, 23)

    def tearDown(self):
        self.sim.close()

    def shell(self):
        return ShellClient(self.port)

    def test_a_paste_into_log_holds_back_only_that_shell(self):
        first = self.shell()
        try:
            first.send("log\r")
            first.read_until(b"Press CTRL+C to stop...\r\n")
            first.sock.setblocking(False)
            blob = b"z" * (256 * 1024)
            sent = 0
            deadline = time.time() + 5
            while sent < len(blob) and time.time() < deadline:
                try:
                    sent += first.sock.send(blob[sent:sent + 65536])
                except BlockingIOError:
                    time.sleep(0.01)
            first.sock.setblocking(True)
            with self.shell() as second:
                start = time.time()
                self.assertEqual(second.run("echo fine"), b"fine\r\n")
                self.assertLess(time.time() - start, 10)
        finally:
            first.close()
        # While the device's window is closed the user-mode bridge holds the client's close
        # (it delivers a FIN only after the data it still holds), so the slot is not waited for.


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WifiSideTest(unittest.TestCase):
    def test_a_peer_on_the_wifi_side_waits_for_the_open_access_mode(self):
        from test_wifi import dhcp_connect, request, wait_wifi_api
        wifi_port = free_port()
        with Simulator("--no-default-forwards", "--forward", "0:80", "--forward", "0:23",
                       "--wifi-forward", "%d=23" % wifi_port, switch=QUIET_SWITCH) as sim:
            api = usb_forward_port(sim, 80)
            wait_wifi_api(sim, api)
            sim.wait_line("Disabled in settings", timeout=60)
            self.assertEqual(request(api, "POST", "wifi/enable")[0], 200)
            self.assertEqual(request(api, "POST", "wifi/connect", dhcp_connect())[0], 200)
            wait_until(lambda: '"connected"' in request(api, "GET", "wifi/status")[1], 60, "Wi-Fi")
            with ShellClient(wifi_port, wait_prompt=False) as c:
                self.assertEqual(c.read_until_closed(), b"Shell not available on this interface\r\n")
            # The USB side is not affected.
            with ShellClient(usb_forward_port(sim, 23)) as c:
                self.assertEqual(c.run("echo usb"), b"usb\r\n")
            self.assertEqual(request(api, "POST", "access?mode=enabled")[0], 200)
            with ShellClient(wifi_port) as c:
                self.assertEqual(c.run("echo wifi"), b"wifi\r\n")


class BoardCommandsTest(unittest.TestCase):
    """Commands that change the board: a simulator of their own."""

    def setUp(self):
        self.sim = Simulator(*FORWARD, switch=QUIET_SWITCH)
        self.port = usb_forward_port(self.sim, 23)
        # Its opening "off" would otherwise land after the shell's own lights.
        wait_until(lambda: " off " in self.sim.ok("lights", "history", "5"), limit(60),
                   "the application's lights off")

    def tearDown(self):
        self.sim.close()

    def test_date_lights_display_and_light_sensor(self):
        with ShellClient(self.port) as c:
            self.assertEqual(c.run("date 2024-02-29 12:00:00 4"),
                             b"New datetime is: 2024-02-29 12:00:00 4")
            self.assertEqual(c.run("date 2024-02-29"),
                             b"Invalid datetime format, use `%Y-%m-%d %H:%M:%S %u`. sscanf 3 2024-02-29")
            self.assertEqual(c.run("date 2024-13-01 12:00:00 4"), b"Invalid datetime data")
            self.assertTrue(c.run("date").startswith(b"2024-02-29 12:0"))

            self.assertEqual(c.run("status_lights 255 0 0"), b"")
            wait_until(lambda: "r 255 g 0 b 0" in self.sim.ok("lights"), 10, "red lights")
            for bad in ("-1 0 0", "1 2", "a b c"):
                self.assertIn(b"Usage:", c.run("status_lights " + bad))

            self.assertEqual(c.run("display back brightness 150"), b"")
            self.assertEqual(c.run("display back brightness auto"), b"")
            self.assertEqual(c.run("display front brightness -1"),
                             b"Error! Unable to parse '-1' as brightness value ")
            self.assertIn(b"Incorect arguments", c.run("display side brightness 5"))

            self.sim.ok("lux", "2000")
            time.sleep(1.5)
            out = c.run("light_sensor").decode()
            lux = float(re.search(r"lux  : ([0-9.]+)\r\n", out).group(1))
            self.assertGreater(lux, 1000)
            self.assertLess(lux, 3000)

            self.assertEqual(c.run("audio start /ext/none.snd"), b"File /ext/none.snd does not exist\r\n")
            self.assertIn(b"Invalid command play", c.run("audio play"))

    def test_debug_mode_commands_come_and_go_and_survive_a_reset(self):
        with ShellClient(self.port) as c:
            self.assertIn(b"could not find command `gpio`", c.run("gpio en_audio 1"))
            self.assertEqual(c.run("sysctl debug 1"), b"Debug enabled.")
            self.assertIn(b"storage_bkp_unlock - locks or unlocks backup storage", c.run("sysctl"))
            self.assertEqual(c.run("gpio en_audio 1"), b"Pin en_audio => 1")
            self.assertIn("line high", self.sim.ok("chip", "pin", "PH3"))
            self.assertEqual(c.run("gpio en_audio 0"), b"Pin en_audio => 0")
            self.assertIn(b"Pins: en_back_disp, en_front_disp, en_audio", c.run("gpio nosuch 1"))
            self.assertEqual(c.run("sysctl debug 0"), b"Debug disabled.")
            self.assertIn(b"could not find command `otp`", c.run("otp dump OTP1"))
            self.assertEqual(c.run("sysctl debug 1"), b"Debug enabled.")
        mark = self.sim.mark()
        self.sim.ok("chip", "reset")
        self.sim.wait_line("Startup complete", start=mark, timeout=60)
        c = self._shell_after(mark)
        with c:
            self.assertIn(b"storage_bkp_unlock", c.run("sysctl"))
            self.assertIn(b"Usage:\r\notp program", c.run("otp program OTP1 ab"))
            c.send("otp program OTP1 AB01\r")
            c.read_until(b"Are you sure? y/n\r\n")
            c.send("y")
            self.assertEqual(c.read_until(SHELL_PROMPT), b"Programming OTP...\r\nDone\r\n" + SHELL_PROMPT)
            self.assertTrue(c.run("otp dump OTP1").startswith(b"AB 01 FF FF "))
            c.send("factory_reset\r")
            c.read_until(b"Are you sure? y/n\r\n")
            c.send("n")
            self.assertEqual(c.read_until(SHELL_PROMPT), b"\r\nCancelled." + SHELL_PROMPT)
            resets = int(self.sim.ok("chip", "resets").split()[-1])
            mark = self.sim.mark()
            c.send("factory_reset\r")
            c.read_until(b"Are you sure? y/n\r\n")
            c.send("y")
            out = c.read_until(b"Rebooting...\r\n", timeout=60)
            self.assertIn(b"EMMC was successfully formatted.\r\n", out)
        self.sim.wait_line("Startup complete", start=mark, timeout=60)
        self.assertEqual(int(self.sim.ok("chip", "resets").split()[-1]), resets + 1)
        c = self._shell_after(mark)
        with c:
            self.assertIn(b"could not find command `gpio`", c.run("gpio en_audio 1"))

    def _shell_after(self, mark):
        # The server listens and the link has its lease: the first connection is answered.
        self.sim.wait_line(SHELL_SERVER_STARTED, start=mark, timeout=60)
        self.port = usb_forward_port(self.sim, 23)
        return ShellClient(self.port)


class DeviceIdentityTest(unittest.TestCase):
    """Each data folder is a device of its own: its chip id, and the USB and Wi-Fi addresses that
    follow from it, differ from another folder's and stay with the folder."""

    IDENTITY = re.compile(r"(u5_hardware_uid|u5_usb_mac|wifi_mac)\s+: (\S+)\r\n")

    def identity(self, sim):
        # The Wi-Fi address is the co-processor's: asked before the link is up, the device
        # rightly answers without it.
        sim.wait_line("co-processor link synchronised", timeout=60)
        with ShellClient(usb_forward_port(sim, 23)) as c:
            out = c.run("device_info", timeout=60).decode()
        found = dict(self.IDENTITY.findall(out))
        self.assertEqual(len(found), 3, out)
        return found

    def test_two_folders_are_two_devices_and_uid_sets_one(self):
        with tempfile.TemporaryDirectory() as data:
            with Simulator(*FORWARD, data=data, switch=QUIET_SWITCH) as a, \
                    Simulator(*FORWARD, switch=QUIET_SWITCH) as b:
                first, second = self.identity(a), self.identity(b)
            for key in first:
                self.assertNotEqual(first[key], second[key], key)
            with Simulator(*FORWARD, data=data) as again:
                self.assertEqual(self.identity(again), first, "kept in the folder")

        given = "0123456789abcdef00c0ffee"
        with Simulator(*FORWARD, "--uid", given, switch=QUIET_SWITCH) as c:
            chosen = self.identity(c)
        self.assertEqual(chosen["u5_hardware_uid"], given)
        # The USB address takes id bytes as they are: word 0 bits 23:16 and 7:0, word 1 bits
        # 23:16.
        self.assertEqual(chosen["u5_usb_mac"][-8:], "c0:ee:ab")
        self.assertNotIn(chosen["wifi_mac"], (first["wifi_mac"], second["wifi_mac"]))


class CardFaultTest(unittest.TestCase):
    """A card fault injected while the device runs reaches the next file operation: the
    storage answers as the card's driver makes it, whatever the host folders still hold."""

    def test_a_card_gone_at_run_time_fails_the_next_file_operation(self):
        with Simulator(*FORWARD, switch=QUIET_SWITCH) as sim, \
                ShellClient(usb_forward_port(sim, 23)) as c:
            self.assertEqual(c.run("storage mkdir /ext/before"), b"")
            sim.ok("sd_card", "fault", "missing")
            failed = c.run("storage mkdir /ext/after", timeout=60).decode()
            self.assertEqual(failed, "Storage error: internal error\r\n")
            self.assertFalse(os.path.exists(os.path.join(sim.data, "ext", "after")))
            # The driver now counts the card as not ready: the next ones fail as well.
            self.assertIn("Storage error:", c.run("storage list /ext", timeout=60).decode())
            self.assertTrue(os.path.isdir(os.path.join(sim.data, "ext", "before")))

    @staticmethod
    def ext_first_block(sim):
        """The first block of "/ext", which every file operation on it reads from the card."""
        with open(os.path.join(sim.data, "sd_card.img"), "rb") as f:
            table = f.read(512)
        return int.from_bytes(table[446 + 16 + 8:446 + 16 + 12], "little")

    def test_a_failing_block_fails_the_next_file_operation_with_the_controller_s_error(self):
        # Each kind in a run of its own: the driver counts the card dead after the first failed
        # transfer, until the next start brings it up again. The driver's error word names what
        # the controller saw: a bad CRC (2) or no data within its data timeout (8), also from a
        # card slowed so far that its access outlasts that timeout (5,000,000 card clocks).
        with Simulator(*FORWARD, switch=QUIET_SWITCH) as sim:
            block = self.ext_first_block(sim)
            cases = [(("crc", str(block)), 0x2), (("timeout", str(block)), 0x8),
                     (("slow", "5000"), 0x8)]
            for index, (fault, error) in enumerate(cases):
                with self.subTest(fault=fault):
                    mark = sim.reset(timeout=60) if index else 0
                    with ShellClient(usb_forward_port(sim, 23)) as c:
                        self.assertEqual(c.run("storage mkdir /ext/before%d" % index), b"")
                        sim.ok("sd_card", "fault", *fault)
                        self.assertEqual(c.run("storage mkdir /ext/after", timeout=60).decode(),
                                         "Storage error: internal error\r\n")
                        line = sim.wait_line("DMA operation error", start=mark)
                        self.assertIn("for 1 blocks at 0x%08x" % block, line)
                        word = int(re.search(r"DMA operation error (0x[0-9a-f]{8})", line)
                                   .group(1), 16)
                        self.assertEqual(word & 0xA, error, line)
                        self.assertFalse(os.path.exists(os.path.join(sim.data, "ext", "after")))
                    sim.ok("sd_card", "fault", "none")

    def test_a_card_stuck_programming_fails_the_write_after_the_driver_s_wait(self):
        # Reads still work; the first block written (the new boot record of a format) leaves
        # the card programming for ever, and the driver gives up after its 10 s wait.
        with Simulator(*FORWARD, switch=QUIET_SWITCH) as sim, \
                ShellClient(usb_forward_port(sim, 23)) as c:
            mark = sim.mark()
            sim.ok("sd_card", "fault", "stuck-programming")
            self.assertIn("[D] apps_assets", c.run("storage list /ext", timeout=60).decode())
            c.send("storage format /ext\r")
            c.read_until(b"Are you sure (y/n)?")
            c.send("y")
            out = c.read_until(SHELL_PROMPT, timeout=90).decode()
            self.assertIn("Formatting, please wait...\r\n", out)
            self.assertIn("Storage error: internal error\r\n", out)
            self.assertNotIn("successfully", out)
            line = sim.wait_line("sdmmc_wait_for_transfer_state failed after DMA", start=mark)
            self.assertIn("for 1 blocks at 0x%08x" % self.ext_first_block(sim), line)
            self.assertIn("stuck-programming", sim.ok("sd_card"))


if __name__ == "__main__":
    unittest.main()
