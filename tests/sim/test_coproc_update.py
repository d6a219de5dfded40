"""The command "update" over the TCP shell against the co-processor's bootloader persona on
USART2: installs of both image kinds, the bootloader's verdicts and faults, the probe, the usage
table and the package install of this processor."""

import json
import os
import random
import re
import tempfile
import time
import unittest
import zlib

from test_update_boot import put_package
from zoltsim import ShellClient, Simulator, wait_until, log_tick, usb_forward_port

FORWARD = ("--no-default-forwards", "--forward", "0:23")
SIM_EXIT_JUMP_SRAM = 82


def image(seed=3, size=30000):
    """Every byte value, a long zero run, runs of '#' and 0xFF, and random bytes."""
    rng = random.Random(seed)
    data = bytes(range(256)) * 4 + b"\0" * 5000 + b"#" * 700 + b"\xff" * 900
    data += bytes(rng.getrandbits(8) for _ in range(size - len(data)))
    return data


def link_syncs(sim):
    return int(re.search(r"syncs (\d+)", sim.ok("link")).group(1))


def status(sim, what="bootloader"):
    """The persona's status row as a dict."""
    words = sim.ok("coproc", what).split()[1:]
    return dict(zip(words[::2], words[1::2]))


class UpdateCommandTest(unittest.TestCase):
    """Real time: every case here ends within a few seconds per attempt."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(*FORWARD, switch="status")
        cls.port = usb_forward_port(cls.sim, 23)
        cls.image = image()
        with open(os.path.join(cls.sim.data, "ext", "fw.rps"), "wb") as f:
            f.write(cls.image)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def tearDown(self):
        for words in (("verdict", "success"), ("fault", "none"), ("ack", "13"),
                      ("limits", "94", "9024"), ("reset",)):
            self.sim.ok("coproc", "bootloader", *words)

    def update(self, line, timeout=120):
        mark = self.sim.mark()
        with ShellClient(self.port) as c:
            out = c.run(line, timeout=timeout).decode(errors="replace")
        self.log = "".join(l for l in self.sim.lines[mark:] if "SlUpdater" in l or "Kermit" in l)
        return out

    def stored(self, name):
        with open(os.path.join(self.sim.data, "coproc", name), "rb") as f:
            return f.read()

    def test_installs_both_image_kinds(self):
        cases = [("917", "m4.rps", "41", "921600"), ("917_ta", "nwp.rps", "B0", "921600")]
        for word, name, keys, rate in cases:
            with self.subTest(word=word):
                self.sim.ok("coproc", "bootloader", "reset")
                out = self.update("update %s /ext/fw.rps" % word)
                self.assertIn("Update in progress\r\n", out)
                self.assertIn("Uploading: ", out)
                self.assertIn("\nUpload complete. Awaiting installation...\r\n", out)
                self.assertTrue(out.endswith("Update succeeded\r\n"), out[-300:])
                self.assertNotIn("retrying", out, self.log)
                percentages = [int(p) for p in re.findall(r"Uploading: (\d+)%\r", out)]
                self.assertEqual(percentages, sorted(percentages))
                self.assertLess(max(percentages), 100)
                s = status(self.sim)
                self.assertEqual((s["keys"], s["rates"], s["last"]), (keys, rate, "success"))
                self.assertEqual(self.stored(name), self.image)
        # The co-processor's own shell shows what it keeps, once the link is back.
        last = {"link": "", "info": ""}
        def info_ok():
            last["link"] = self.sim.ok("link")
            if " synchronised " not in last["link"] + " ":
                return None
            with ShellClient(self.port) as c:
                last["info"] = c.run("device_info", timeout=60).decode(errors="replace")
            return last["info"] if "sl_intercom_status            : ok" in last["info"] else None
        info = wait_until(info_ok, 60, lambda: "device_info through the co-processor (link %r, "
                          "last %r, log %r)" % (last["link"], last["info"][-300:],
                                                "".join(self.sim.lines[-30:])))
        crc = "%08x" % zlib.crc32(self.image)
        self.assertRegex(info, r"m4_image\s+: %d bytes, crc32 %s" % (len(self.image), crc))
        self.assertRegex(info, r"nwp_image\s+: %d bytes, crc32 %s" % (len(self.image), crc))
        self.assertIn("sl_intercom_status", info)
        self.assertRegex(info, r"sl_intercom_status\s+: ok")

    def test_failed_installs_retry_at_slower_rates(self):
        self.sim.ok("coproc", "bootloader", "verdict", "fail")
        out = self.update("update 917 /ext/fw.rps")
        self.assertIn("Update failed, retrying (1/3)\r\n", out)
        self.assertIn("Update failed, retrying (2/3)\r\n", out)
        self.assertTrue(out.endswith("Update failed\r\n"), out[-200:])
        self.assertEqual(status(self.sim)["rates"], "921600,460800,230400")

    def test_faults_of_the_bootloader(self):
        cases = [
            # (fault words, extra setting, expected end, log text)
            (("merged",), None, "Update succeeded\r\n", "Install success"),
            (("none",), ("ack", "22"), "Update succeeded\r\n", "max ext len: 9024"),
            (("none",), ("limits", "40", "300"), "Update succeeded\r\n",
             "Established max len: 40, max ext len: 300"),
            (("nak-storm",), None, "Update failed\r\n", "Kermit error"),
            (("cut", "3"), None, "Update failed\r\n", "Watchdog expired"),
        ]
        for fault, extra, end, log in cases:
            with self.subTest(fault=fault, extra=extra):
                self.sim.ok("coproc", "bootloader", "fault", *fault)
                if extra:
                    self.sim.ok("coproc", "bootloader", *extra)
                mark = self.sim.mark()
                out = self.update("update 917 /ext/fw.rps", timeout=180)
                self.assertTrue(out.endswith(end), out[-300:])
                self.sim.wait_line(log, start=mark, timeout=5)
                if end == "Update failed\r\n":
                    self.assertEqual(out.count("Update in progress"), 3)
                else:
                    self.assertEqual(self.stored("m4.rps"), self.image)
                self.sim.ok("coproc", "bootloader", "fault", "none")
                self.sim.ok("coproc", "bootloader", "ack", "13")
                self.sim.ok("coproc", "bootloader", "limits", "94", "9024")

    def test_a_second_update_while_one_runs_is_refused(self):
        big = image(seed=5, size=300000)
        with open(os.path.join(self.sim.data, "ext", "big.rps"), "wb") as f:
            f.write(big)
        mark = self.sim.mark()
        with ShellClient(self.port) as first:
            first.send(b"update 917 /ext/big.rps\r")
            first.read_until(b"Uploading: ", timeout=60)
            # A second shell while the first one sends its image: refused at once, no retry,
            # and the first goes on undisturbed.
            second = self.update("update 917 /ext/fw.rps", timeout=60)
            self.assertEqual(second, "Update in progress\r\nCo-processor update already running\r\n")
            out = first.read_until(b"Update succeeded\r\n", timeout=120).decode(errors="replace")
        self.assertNotIn("retrying", out)
        self.assertEqual(self.stored("m4.rps"), big)
        log = "".join(self.sim.lines[mark:])
        self.assertIn("Co-processor update already running", log)
        self.assertNotIn("[CRASH]", log)

    def test_usage_and_probe(self):
        usage = "Usage:\r\nupdate <917|917_ta|install> path\r\n"
        for line in ("update", "update install", "update 917_probe", "update 917_probe /ext/fw.rps",
                     "update 918 /ext/fw.rps"):
            with self.subTest(line=line):
                self.assertEqual(self.update(line), usage)
        missing = self.update("update 917 /ext/missing.rps")
        self.assertTrue(missing.endswith("Update failed\r\n"))
        with ShellClient(self.port) as c:
            self.assertEqual(c.run("sysctl debug 1"), b"Debug enabled.")
            try:
                self.assertEqual(c.run("update"),
                                 b"Usage:\r\nupdate <917|917_ta|917_probe|install> path\r\n")
                out = c.run("update 917_probe", timeout=60).decode()
                self.assertTrue(out.startswith("Probing...\r\nSuccess\r\nBootLoader Version 1.2.0"),
                                out)
            finally:
                c.run("sysctl debug 0")

    def test_install_of_an_update_package(self):
        # A manifest whose stage does not match its CRC changes nothing.
        put_package(self.sim.data, b"stage" * 100, pointer=b"", crc=1)
        out = self.update("update install /ext/update/pkg/update.json")
        self.assertTrue(out.startswith(
            "Installing update bundle from: /ext/update/pkg/update.json\r\n"
            "Failed to load updater configuration: "), out)
        self.assertEqual(self.sim.ok("chip", "boot-mode"), "OK normal")


class UpdateMuteTest(unittest.TestCase):
    """Its own simulator: the corrupt frame at its end gives the link up for good."""

    def test_a_mute_bootloader_ends_each_attempt_and_the_link_returns(self):
        with Simulator(*FORWARD, switch="status") as self.sim:
            self.port = usb_forward_port(self.sim, 23)
            with open(os.path.join(self.sim.data, "ext", "fw.rps"), "wb") as f:
                f.write(image(size=8000))
            self.body()

    def run_line(self, line, timeout=120):
        with ShellClient(self.port) as c:
            return c.run(line, timeout=timeout).decode(errors="replace")

    def body(self):
        self.sim.ok("coproc", "bootloader", "fault", "mute")
        syncs = link_syncs(self.sim)
        out = self.run_line("update 917 /ext/fw.rps")
        self.assertTrue(out.endswith("Update failed\r\n"), out[-200:])
        self.assertEqual(out.count("Update in progress"), 3)
        # The co-processor starts its application again and the link synchronises.
        wait_until(lambda: link_syncs(self.sim) > syncs, 30, "a new sync")
        wait_until(lambda: " synchronised " in self.sim.ok("link") + " ", 30, "link synchronised")
        # Error handling is on again: a corrupt frame is reported.
        mark = self.sim.mark()
        self.sim.ok("link", "corrupt")
        self.sim.ok("key", "ok", "short")  # a frame to carry the bad check
        self.sim.wait_line("Corrupted frame received", start=mark, timeout=30)


class UpdatePackageTest(unittest.TestCase):
    def setUp(self):
        record = tempfile.TemporaryDirectory()
        self.addCleanup(record.cleanup)
        self.record = os.path.join(record.name, "image.bin")
        os.environ["ZOLT_SIM_IMAGE_RECORD"] = self.record
        self.addCleanup(os.environ.pop, "ZOLT_SIM_IMAGE_RECORD")

    def test_valid_package_restarts_in_update_mode(self):
        with Simulator(*FORWARD, switch="status") as sim:
            port = usb_forward_port(sim, 23)
            stage = bytes(random.Random(5).getrandbits(8) for _ in range(4000)) + b"\xa5"
            put_package(sim.data, stage, pointer=b"")
            # The package names this firmware's hardware target.
            manifest = os.path.join(sim.data, "ext", "update", "pkg", "update.json")
            with open(manifest) as f:
                fields = json.load(f)
            with ShellClient(port) as c:
                info = c.run("device_info", timeout=60).decode(errors="replace")
            fields["target"] = int(re.search(r"u5_firmware_target\s+: (\d+)", info).group(1))
            with open(manifest, "w") as f:
                json.dump(fields, f)
            with ShellClient(port) as c:
                c.send(b"update install /ext/update/pkg/update.json\r")
                c.read_until(b"Boot mode set to Update. Rebooting...\r\n", timeout=60)
            with open(os.path.join(sim.data, "ext", ".sys_update.txt"), "rb") as f:
                self.assertEqual(f.read().strip(), b"/ext/update/pkg/update.json")
            self.assertEqual(sim.proc.wait(timeout=60), SIM_EXIT_JUMP_SRAM)

    def test_an_alias_path_is_written_in_full_and_boots(self):
        """A package named through the shell thread's own data folder is installed by its full
        path, the only kind of path the update boot path follows."""
        with Simulator(*FORWARD, switch="status") as sim:
            port = usb_forward_port(sim, 23)
            with ShellClient(port) as c:
                info = c.run("device_info", timeout=60).decode(errors="replace")
                self.assertEqual(c.run("storage mkdir /data/pkg"), b"")
            target = int(re.search(r"u5_firmware_target\s+: (\d+)", info).group(1))
            apps_data = os.path.join(sim.data, "ext", "apps_data")
            appid = next(a for a in os.listdir(apps_data)
                         if os.path.isdir(os.path.join(apps_data, a, "pkg")))
            folder = os.path.join(apps_data, appid, "pkg")
            stage = bytes(random.Random(6).getrandbits(8) for _ in range(3000)) + b"\xa5"
            with open(os.path.join(folder, "stage.bin"), "wb") as f:
                f.write(stage)
            with open(os.path.join(folder, "update.json"), "w") as f:
                json.dump({"version": 1, "target": target, "updater_stage": "stage.bin",
                           "updater_stage_crc32": zlib.crc32(stage)}, f)
            full = "/ext/apps_data/%s/pkg/update.json" % appid
            with ShellClient(port) as c:
                c.send(b"update install /data/pkg/update.json\r")
                out = c.read_until(b"Boot mode set to Update. Rebooting...\r\n", timeout=60)
            self.assertIn(b"\r\nInstalling update bundle from: %s\r\n" % full.encode(), out)
            with open(os.path.join(sim.data, "ext", ".sys_update.txt"), "rb") as f:
                self.assertEqual(f.read(), full.encode())
            self.assertEqual(sim.proc.wait(timeout=60), SIM_EXIT_JUMP_SRAM, sim.stderr())
            with open(self.record, "rb") as f:
                self.assertEqual(f.read(), stage)

    def test_a_path_of_no_volume_is_refused_and_no_pointer_written(self):
        with Simulator(*FORWARD, switch="status") as sim:
            port = usb_forward_port(sim, 23)
            with ShellClient(port) as c:
                out = c.run("update install /nowhere/update.json", timeout=60)
            self.assertEqual(out, b"Installing update bundle from: /nowhere/update.json\r\n"
                                  b"Failed to load updater configuration: Manifest path invalid\r\n")
            self.assertFalse(os.path.exists(os.path.join(sim.data, "ext", ".sys_update.txt")))
            self.assertEqual(sim.ok("chip", "boot-mode"), "OK normal")


class UpdateManualTimeTest(unittest.TestCase):
    """Manual time for the long limits: the test moves the clock while the command runs."""

    def setUp(self):
        self.sim = Simulator("--manual-time", *FORWARD, switch="status")
        self.port = usb_forward_port(self.sim, 23)
        with open(os.path.join(self.sim.data, "ext", "fw.rps"), "wb") as f:
            f.write(image(size=12000))

    def tearDown(self):
        self.sim.close()

    def drive(self, client, until, step=20, limit_ms=400000):
        """Moves the clock in small steps until the shell's output holds `until`."""
        moved = 0
        while until not in client.received:
            self.assertLess(moved, limit_ms, client.received[-300:])
            self.sim.advance(step, step)
            moved += step
            client._recv(time.time() + 0.01)
        return moved

    def test_quiet_installer_then_watchdog(self):
        self.sim.ok("coproc", "bootloader", "verdict", "silent")
        with ShellClient(self.port) as c:
            c.send(b"update 917_ta /ext/fw.rps\r")
            mark = self.sim.mark()
            self.drive(c, b"Awaiting installation")
            line = self.sim.advance_until("Setting install timeout to 30 seconds", start=mark,
                                          step=100, limit=5000)
            waited = self.sim.advance_until("Watchdog expired", start=mark, step=500, limit=35000)
            self.assertIn("Watchdog expired", waited)
            ticks = [log_tick(l) for l in (line, waited)]
            self.assertAlmostEqual(ticks[1] - ticks[0], 30000, delta=600)

    def test_chatty_bootloader_hits_the_whole_run_limit(self):
        self.sim.ok("coproc", "bootloader", "fault", "chatty")
        with ShellClient(self.port) as c:
            mark = self.sim.mark()
            c.send(b"update 917 /ext/fw.rps\r")
            self.drive(c, b"Update failed, retrying (1/3)", step=500)
            start = log_tick(self.sim.wait_line("[SlUpdater] \x1b[0mStarting", start=mark, timeout=5))
            end = log_tick(self.sim.wait_line("Watchdog expired", start=mark, timeout=5))
            # Never quiet for 3 s, so only the whole-run limit (60 s and more) ends it.
            self.assertGreaterEqual(end - start, 60000)
