"""Real Kermit receivers as the co-processor's bootloader: the simulator ties USART2's far end
to a pseudo-terminal (--usart2-pty), this test plays the bootloader's menu on it, and at the
image prompt C-Kermit or G-Kermit takes over the line and receives what "update 917" sends. The
file the receiver saved must equal the source. A receiver that vanishes mid-file ends the
attempt with the updater's watchdog, and the command with "Update failed" after its retries."""

import fcntl
import os
import re
import select
import shutil
import subprocess
import tempfile
import termios
import threading
import time
import tty
import unittest

from test_coproc_update import image
from zoltsim import ShellClient, Simulator, SimulatorCase, limit, usb_forward_port

FORWARD = ("--no-default-forwards", "--forward", "0:23")
RATES = {"0": 9600, "1": 38400, "2": 230400, "3": 460800, "4": 921600, "5": 115200}
SPEEDS = {9600: termios.B9600, 38400: termios.B38400, 115200: termios.B115200,
          230400: termios.B230400, 460800: termios.B460800, 921600: termios.B921600}
RECEIVERS = {
    # C-Kermit takes its controlling terminal as the line: -B no messages, -i binary, -r receive.
    "ckermit": ["kermit", "-Y", "-B", "-i", "-r"],
    # G-Kermit at its default packet length (at -e 9000 it overflows its own input).
    "gkermit": ["gkermit", "-r", "-i"],
}


def _controlling_terminal():
    # Runs in the child after setsid: the slave on standard input becomes its terminal.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Console:
    """The bootloader's side of USART2, on the slave of the simulator's pseudo-terminal."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.set_rate(115200)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.receiver = None

    def set_rate(self, baud):
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = SPEEDS[baud]
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def write(self, text):
        data = text.encode() if isinstance(text, str) else text
        while data:
            select.select([], [self.fd], [], 1)
            try:
                data = data[os.write(self.fd, data):]
            except BlockingIOError:
                pass

    def expect(self, wanted, timeout=10):
        """The next byte among `wanted` (None: any byte); the others are dropped."""
        deadline = time.time() + limit(timeout)
        while time.time() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            try:
                byte = os.read(self.fd, 1)
            except BlockingIOError:
                continue
            if byte and (wanted is None or byte in wanted):
                return byte
        raise AssertionError("the device sent none of %r" % (wanted,))

    def menu(self):
        """The bootloader's dialogue up to its image prompt, as the device's updater expects it.
        Answers the image kind's key and the rate chosen."""
        # A bootloader starts raw at its console rate, whatever a receiver left on the line.
        tty.setraw(self.fd)
        self.set_rate(115200)
        self.expect(None)  # the device wakes the bootloader with one byte
        self.write("\r\n917 Boot Loader\r\nEnter 'U' to start\r\n")
        self.expect(b"U")
        self.write("\r\nBootLoader Version 1.2.0\r\nB Burn Wireless Firmware\r\n"
                   "4 Burn M4 Firmware\r\nb Change UART Baud Rate\r\n")
        self.expect(b"b")
        self.write("\r\nSelect Baud Rate\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n"
                   "4 921600\r\n5 115200\r\n")
        rate = RATES[self.expect(b"012345").decode()]
        self.set_rate(rate)
        for _ in range(2):
            # The device arms its speed detection after each leader: answer a moment later.
            self.expect(None)
            time.sleep(0.02)
            self.write("U")
        self.write("\r\nBaud Rate was updated successfully!\r\n")
        self.write("\r\nEnter Next Command\r\n")
        kind = self.expect(b"4B")
        self.write("\r\nEnter M4 Image No(1-f)\r\n" if kind == b"4" else
                   "\r\nEnter Wireless Image No(0-f)\r\n")
        self.expect(b"0123456789abcdef")
        self.write("\r\nSend MCU firmware(*.rps) " if kind == b"4" else
                   "\r\nSend NWP firmware(*.rps) ")
        return kind, rate

    def start_receiver(self, argv, folder):
        """The receiver on the slave as its controlling terminal; what the device already sent
        waits in the line for it."""
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        try:
            self.receiver = subprocess.Popen(argv, stdin=fd, stdout=fd, stderr=fd, cwd=folder,
                                             start_new_session=True,
                                             preexec_fn=_controlling_terminal)
        finally:
            os.close(fd)
        return self.receiver

    def stop_receiver(self):
        if self.receiver and self.receiver.poll() is None:
            self.receiver.kill()
            self.receiver.wait(timeout=10)

    def close(self):
        self.stop_receiver()
        os.close(self.fd)


def received_file(folder):
    """The one file a receiver saved (its name case as the receiver chose), or None."""
    names = [n for n in os.listdir(folder) if n.lower() == "firmwa.rps"]
    return os.path.join(folder, names[0]) if names else None


@unittest.skipUnless(shutil.which("kermit") or shutil.which("gkermit"),
                     "neither C-Kermit nor G-Kermit is installed "
                     "(tools/setup/debian-packages.txt: ckermit, gkermit)")
class KermitPeerTest(SimulatorCase):
    OPTIONS = ("--usart2-pty", *FORWARD)
    SIMULATOR = {"switch": "status"}

    @classmethod
    def prepare(cls):
        # A new device restarts once in its first bring-up, with a new pseudo-terminal.
        paths = re.findall(r"zolt-sim: USART2 far end on (\S+)", cls.sim.stderr())
        cls.pty = paths[-1]
        cls.port = usb_forward_port(cls.sim, 23)

    def setUp(self):
        self.console = Console(self.pty)
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.console.close()
        self.folder.cleanup()

    def put(self, name, data):
        with open(os.path.join(self.sim.data, "ext", name), "wb") as f:
            f.write(data)

    def start_update(self, line, timeout):
        """Runs the command on a shell of its own; the thread's `result` gets its output."""
        result = {}

        def body():
            try:
                with ShellClient(self.port) as c:
                    result["out"] = c.run(line, timeout=timeout).decode(errors="replace")
            except BaseException as e:  # reported by the test's own assertion
                result["error"] = e
        thread = threading.Thread(target=body, daemon=True)
        thread.start()
        return thread, result

    def finish(self, thread, result, timeout):
        thread.join(limit(timeout))
        self.assertFalse(thread.is_alive(), "the update command did not end")
        if "error" in result:
            raise result["error"]
        return result["out"]

    def test_receivers_get_the_image_byte_for_byte(self):
        # Every byte value, a 5000-byte zero run, runs of '#' and 0xFF, random bytes; and nothing.
        full = image(seed=11, size=60000)
        cases = [("ckermit", "fw.rps", full), ("gkermit", "fw.rps", full),
                 ("ckermit", "empty.rps", b"")]
        for name, file_name, data in cases:
            argv = RECEIVERS[name]
            if not shutil.which(argv[0]):
                continue
            with self.subTest(receiver=name, size=len(data)):
                self.put(file_name, data)
                folder = tempfile.mkdtemp(dir=self.folder.name)
                thread, result = self.start_update("update 917 /ext/" + file_name, 120)
                try:
                    kind, rate = self.console.menu()
                    self.assertEqual((kind, rate), (b"4", 921600))
                    receiver = self.console.start_receiver(argv, folder)
                    rc = receiver.wait(timeout=limit(60))
                    self.assertEqual(rc, 0, "%s ended with %s" % (name, rc))
                    self.console.write("\r\nUpgradation Successful\r\n")
                finally:
                    # A case that failed still lets the command end before the next one.
                    self.console.stop_receiver()
                    thread.join(limit(120))
                out = self.finish(thread, result, 60)
                self.assertIn("\nUpload complete. Awaiting installation...\r\n", out)
                self.assertTrue(out.endswith("Update succeeded\r\n"), out[-300:])
                path = received_file(folder)
                self.assertIsNotNone(path, os.listdir(folder))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)

    @unittest.skipUnless(shutil.which("kermit"), "C-Kermit is not installed (ckermit)")
    def test_a_receiver_that_vanishes_ends_in_the_watchdog(self):
        # Large enough that the receiver is still at it when it is ended.
        data = image(seed=12, size=600000)
        self.put("big.rps", data)
        folder = self.folder.name
        thread, result = self.start_update("update 917 /ext/big.rps", 240)
        self.addCleanup(thread.join, limit(240))
        self.console.menu()
        receiver = self.console.start_receiver(RECEIVERS["ckermit"], folder)
        deadline = time.time() + limit(60)
        while time.time() < deadline and receiver.poll() is None:
            path = received_file(folder)
            if path and os.path.getsize(path) >= 20000:
                break
            time.sleep(0.02)
        self.assertIsNone(receiver.poll(), "the receiver ended before it was stopped")
        mark = self.sim.mark()
        self.console.stop_receiver()
        stopped = time.time()
        # The bootloader stays silent for the retries: each attempt ends with the watchdog.
        self.sim.wait_line("Watchdog expired", timeout=30, start=mark)
        self.assertLess(time.time() - stopped, limit(3 + 5))
        out = self.finish(thread, result, 120)
        self.assertIn("Update failed, retrying (1/3)\r\n", out)
        self.assertIn("Update failed, retrying (2/3)\r\n", out)
        self.assertTrue(out.endswith("Update failed\r\n"), out[-300:])
        self.assertNotIn("Update succeeded", out)
        with open(received_file(folder), "rb") as f:
            got = f.read()
        self.assertLess(len(got), len(data))


if __name__ == "__main__":
    unittest.main()
