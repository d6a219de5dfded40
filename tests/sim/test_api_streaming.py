"""Screen streaming over the USB link's forward: the single frame as base64, the WebSocket's
replies and frames (decoded by an independent decoder and compared with the display models'
captures), the client cap, the ping keep-alive, the frame rate on manual time, and a
python3-websockets peer."""

import asyncio
import base64
import json
import threading
import time
import unittest

from api_peers import (BACK_FRAME_SIZE, FRONT_FRAME_SIZE, OP_BINARY, OP_PING, RawWebSocket,
                       decode_frame, l4_levels)
from zoltsim import Simulator, SimulatorCase, http_request, usb_forward_port, wait_api

SPEED = 2  # device seconds per real second in the keep-alive cases


def get(port, path, timeout=60):
    return http_request(port, "GET", path, timeout=timeout)


def capture_levels(sim):
    """The back panel's picture as rows of 4-bit levels."""
    image = sim.settled_capture("back")
    px = image.load()
    return [[px[x, y][0] // 17 for x in range(160)] for y in range(80)]


class Streaming(SimulatorCase):
    OPTIONS = ("--no-default-forwards", "--forward", "0:80", "--speed", str(SPEED))
    SIMULATOR = {"switch": "status"}

    @classmethod
    def prepare(cls):
        cls.port = usb_forward_port(cls.sim, 80)
        wait_api(cls.sim, cls.port)

    def client(self, **kw):
        ws = RawWebSocket(self.port, "/api/screen/ws", **kw)
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101, ws.head)
        return ws

    def wait_no_clients(self, mark):
        self.sim.wait_line("Frame thread stopped", start=mark, timeout=30)

    def test_single_frame(self):
        cases = [("0", 200, FRONT_FRAME_SIZE), ("1", 200, BACK_FRAME_SIZE), ("2", 400, None), ("10", 400, None),
                 ("", 400, None), (None, 400, None)]
        for value, status, size in cases:
            with self.subTest(display=value):
                got, body = get(self.port, "/api/screen" + ("" if value is None else "?display=" + value))
                self.assertEqual(got, status)
                if size is None:
                    self.assertEqual(body, b'{"error":"Wrong display"}\n')
                else:
                    self.assertTrue(body.endswith(b"\r\n"))
                    self.assertEqual(len(base64.b64decode(body[:-2], validate=True)), size)
        # The back frame is what the panel shows, at 4 bits. A frame fetched while the panel
        # changed is fetched again: every fetch must answer, and
        # the one between two equal captures must equal them.
        for _ in range(5):
            before = capture_levels(self.sim)
            frame = base64.b64decode(get(self.port, "/api/screen?display=1")[1])
            if capture_levels(self.sim) == before:
                break
        self.assertEqual(l4_levels(frame), before)

    def test_replies_and_frames(self):
        mark = self.sim.mark()
        ws = self.client()
        for message, reply in [({"display": 0}, "Start streaming..."), ({"display": 0}, "Same screen ignore"),
                               ({"display": 1}, "Change screen"), ({"display": 5}, "Wrong display value"),
                               ({"other": 1}, "Wrong display value"), ({"display": 257}, "Same screen ignore")]:
            with self.subTest(message=message):
                ws.send(1, json.dumps(message))
                self.assertEqual(ws.text(), reply)
        # Now on the back display: every frame decodes to the back's 6400 bytes.
        frames = []
        deadline = time.time() + 30
        while len(frames) < 5 and time.time() < deadline:
            frame = ws.recv()
            if frame and frame[0] == OP_BINARY:
                frames.append(frame[1])
        self.assertEqual(len(frames), 5)
        for data in frames:
            self.assertEqual(decode_frame(data)[0], "back")
        # Streamed back frames show the panel's levels too (the next frame is taken while the
        # panel changed under one, as above).
        for _ in range(5):
            before = capture_levels(self.sim)
            while True:
                frame = ws.recv()
                if frame[0] == OP_BINARY:
                    break
            if capture_levels(self.sim) == before:
                break
        self.assertEqual(l4_levels(decode_frame(frame[1])[1]), before)
        ws.close()
        self.wait_no_clients(mark)

    def test_four_clients_stream_and_a_fifth_is_refused(self):
        mark = self.sim.mark()
        clients = [self.client() for _ in range(4)]
        for i, ws in enumerate(clients):
            ws.send(1, json.dumps({"display": i % 2}))
            self.assertEqual(ws.text(), "Start streaming...")
        fifth = RawWebSocket(self.port, "/api/screen/ws")
        self.addCleanup(fifth.close)
        self.assertEqual(fifth.status, 400)
        self.assertEqual(fifth.body, b'{"error":"Exceed max clients count"}\n')
        for i, ws in enumerate(clients):
            got = set()
            while len(got) < 1:
                frame = ws.recv()
                if frame[0] == OP_BINARY:
                    got.add(decode_frame(frame[1])[0])
            self.assertEqual(got, {"front" if i % 2 == 0 else "back"})
        for ws in clients:
            ws.close()
        self.wait_no_clients(mark)
        # The frame thread starts again with the next client.
        mark = self.sim.mark()
        ws = self.client()
        self.sim.wait_line("Frame thread started", start=mark)
        ws.send(1, '{"display":0}')
        self.assertEqual(ws.text(), "Start streaming...")
        frame = ws.recv()
        while frame[0] != OP_BINARY:
            frame = ws.recv()
        self.assertEqual(decode_frame(frame[1])[0], "front")
        ws.close()
        self.wait_no_clients(mark)

    def test_keep_alive(self):
        mark = self.sim.mark()
        # Pings before choosing a display leave the client idle, not streaming.
        early = self.client()
        early.send(OP_PING, b"hi")
        early.send(OP_PING, b"again")
        early.send(1, '{"display":1}')
        self.assertEqual(early.text(), "Start streaming...")
        answering = self.client()
        answering.send(1, '{"display":0}')
        self.assertEqual(answering.text(), "Start streaming...")
        silent = self.client(answer_pings=False)
        silent.send(1, '{"display":0}')
        self.assertEqual(silent.text(), "Start streaming...")
        for ws in (early, answering, silent):
            ws.start_reader()
        start = time.time()
        self.assertTrue(silent.reader.join(timeout=40 / SPEED) is None and silent.closed_at is not None,
                        "the silent client was not closed")
        # Closed about 20 s (device time) after its open: one ping unanswered, then the next beat.
        device = (silent.closed_at - start) * SPEED
        self.assertTrue(16 <= device <= 32, device)
        self.assertGreaterEqual(len(silent.pings), 1)
        # The answering clients stay past 60 s and keep getting frames.
        while (time.time() - start) * SPEED < 62:
            time.sleep(0.5)
            self.assertIsNone(answering.closed_at)
            self.assertIsNone(early.closed_at)
        self.assertGreaterEqual(len(answering.pings), 4)
        count = answering.binary_count()
        time.sleep(2)
        self.assertGreater(answering.binary_count(), count)
        early.close()
        answering.close()
        self.wait_no_clients(mark)

    def test_python_websockets_peer(self):
        import websockets

        async def run():
            async with websockets.connect("ws://127.0.0.1:%d/api/screen/ws" % self.port) as ws:
                await ws.send('{"display":0}')
                self.assertEqual(await asyncio.wait_for(ws.recv(), 30), "Start streaming...")
                got = 0
                while got < 3:
                    message = await asyncio.wait_for(ws.recv(), 30)
                    if isinstance(message, bytes):
                        self.assertEqual(decode_frame(message)[0], "front")
                        got += 1

        mark = self.sim.mark()
        asyncio.run(run())
        self.wait_no_clients(mark)


class StreamingRate(unittest.TestCase):
    """On manual time: a thread moves the tick while the link comes up and the clients join;
    then the test alone moves it by exactly 1000 ms and counts the frames."""

    def setUp(self):
        self.sim = Simulator("--no-default-forwards", "--forward", "0:80", "--manual-time", switch="status",
                             wait_started=False)
        self.addCleanup(self.sim.close)
        self.ticking = threading.Event()
        self.ticking.set()
        self.stop = False
        self.ticker = threading.Thread(target=self.tick, daemon=True)
        self.ticker.start()
        self.addCleanup(self.end_ticker)
        self.sim.wait_started(timeout=60)
        self.port = usb_forward_port(self.sim, 80, timeout=60)
        wait_api(self.sim, self.port)

    def tick(self):
        while not self.stop:
            if self.ticking.is_set():
                self.sim.ctl("time", "advance", "50")
            time.sleep(0.02)

    def end_ticker(self):
        self.stop = True
        self.ticker.join(timeout=10)

    def test_each_display_gets_five_frames_a_second_in_dual_mode(self):
        front = RawWebSocket(self.port, "/api/screen/ws", timeout=90)
        back = RawWebSocket(self.port, "/api/screen/ws", timeout=90)
        self.addCleanup(front.close)
        self.addCleanup(back.close)
        front.send(1, '{"display":0}')
        self.assertEqual(front.text(timeout=90), "Start streaming...")
        back.send(1, '{"display":1}')
        self.assertEqual(back.text(timeout=90), "Start streaming...")
        front.start_reader()
        back.start_reader()
        time.sleep(1)
        self.ticking.clear()
        time.sleep(0.3)  # the last advance has ended

        def settled_counts():
            last = None
            deadline = time.time() + 10
            while time.time() < deadline:
                now = (front.binary_count(), back.binary_count())
                if now == last:
                    return now
                last = now
                time.sleep(0.5)
            return last

        for _ in range(3):
            before = settled_counts()
            self.sim.advance(1000, step=100)
            after = settled_counts()
            self.assertTrue(4 <= after[0] - before[0] <= 6, (before, after))
            self.assertTrue(4 <= after[1] - before[1] <= 6, (before, after))
        for ws, name in ((front, "front"), (back, "back")):
            with ws.lock:
                frames = [f[1] for f in ws.frames if f[0] == OP_BINARY]
            for data in frames:
                self.assertEqual(decode_frame(data)[0], name)


if __name__ == "__main__":
    unittest.main()
