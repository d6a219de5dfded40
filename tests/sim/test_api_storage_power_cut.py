"""A file written through the storage resource survives a power cut: the simulator is killed
(SIGKILL, no chance to tidy up) at random moments of a 3 MB write over an existing file, and after
each restart the file is the old one whole or the new one whole, with no temporary file left."""

import os
import random
import socket
import threading
import time
import unittest

from zoltsim import Simulator, limit, usb_forward_port, wait_api

SIZE = 3 * 1024 * 1024
TARGET = "/ext/cut/big.bin"
KILLS = 30


def content(n):
    """3 MB that tell their generation apart anywhere in the file."""
    block = (b"generation %06d " % n) * 64
    return (block * (SIZE // len(block) + 1))[:SIZE]


class PowerCutDuringWrite(unittest.TestCase):
    def setUp(self):
        self.sim = None

    def tearDown(self):
        if self.sim is not None:
            self.sim.close()

    def start(self, data):
        self.sim = Simulator("--no-default-forwards", "--forward", "0:80", data=data, switch="status")
        self.port = usb_forward_port(self.sim, 80)
        # The web server finishes what a cut left before it listens.
        wait_api(self.sim, self.port)

    def upload(self, body, answers):
        """Sends the whole write; `answers` gets what came back (empty when cut)."""
        got = b""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=limit(60)) as s:
                s.sendall(("POST /api/storage/write?path=%s HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                           % (TARGET, len(body))).encode())
                s.sendall(body)
                while True:
                    piece = s.recv(4096)
                    if not piece:
                        break
                    got += piece
        except OSError:
            pass
        answers.append(got)

    def test_every_cut_leaves_the_old_file_or_the_new_one_whole(self):
        rng = random.Random(20261217)
        self.start(None)
        data = self.sim.data
        # The simulator's own folder outlives its processes: kept by this test's first one.
        keep = self.sim.tmp
        self.sim.tmp = None
        try:
            host = os.path.join(data, "ext", "cut", "big.bin")
            os.makedirs(os.path.dirname(host), exist_ok=True)
            answers = []
            began = time.monotonic()
            self.upload(content(0), answers)
            duration = time.monotonic() - began
            self.assertTrue(answers[0].startswith(b"HTTP/1.1 200"), answers[0][:80])
            with open(host, "rb") as f:
                self.assertEqual(f.read(), content(0))
            outcomes = {"old": 0, "new": 0}
            current = 0
            for kill in range(1, KILLS + 1):
                answers = []
                sender = threading.Thread(target=self.upload, args=(content(kill), answers))
                sender.start()
                time.sleep(rng.uniform(0.02, duration * 1.2))
                self.sim.proc.kill()
                self.sim.proc.wait()
                sender.join(limit(60))
                self.sim.close()
                self.sim = None
                self.start(data)
                with open(host, "rb") as f:
                    found = f.read()
                if found not in (content(current), content(kill)):
                    self.fail("cut %d left a damaged file: %d bytes, starting %r"
                              % (kill, len(found), found[:40]))
                if answers and answers[0].startswith(b"HTTP/1.1 200"):
                    # Answered before the cut: the new file must be the one kept.
                    self.assertEqual(found, content(kill), "cut %d lost an acknowledged write" % kill)
                # (Names starting with ":" are the medium's own records.)
                leftovers = [n for n in os.listdir(os.path.dirname(host))
                             if n != "big.bin" and not n.startswith(":")]
                self.assertEqual(leftovers, [], "cut %d" % kill)
                if found == content(kill):
                    outcomes["new"] += 1
                    current = kill
                else:
                    outcomes["old"] += 1
            print("\n%d cuts during a 3 MB write (a whole write took %.2f s): old file kept %d, new file %d"
                  % (KILLS, duration, outcomes["old"], outcomes["new"]))
        finally:
            if self.sim is not None:
                self.sim.close()
                self.sim = None
            keep.cleanup()


if __name__ == "__main__":
    unittest.main()
