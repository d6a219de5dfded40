"""Independent peers of the HTTP API's resources: a WebSocket client on a raw socket (it can
withhold pongs), a decoder of the streamed run-length frames and a writer of LVGL image files.
Written from the wire and file formats, not from the firmware."""

import base64
import os
import select
import socket
import struct
import time

OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 1, 2, 8, 9, 10

FRONT_FRAME_SIZE = 72 * 16 * 3
BACK_FRAME_SIZE = 160 * 80 // 2


class RawWebSocket:
    """A client WebSocket over a plain socket. It answers pings with pongs unless
    `answer_pings` is False, and records every frame it got as (opcode, payload, time)."""

    def __init__(self, port, path, host="127.0.0.1", timeout=30, answer_pings=True):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.answer_pings = answer_pings
        self.buf = b""
        self.closed = False
        self.pings = []
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 10.0.4.20\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode())
        deadline = time.time() + timeout
        while b"\r\n\r\n" not in self.buf:
            if time.time() > deadline:
                raise AssertionError("no upgrade answer")
            piece = self.sock.recv(65536)
            if not piece:
                break
            self.buf += piece
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1]) if head else 0
        self.head = head.decode(errors="replace")
        if self.status != 101:
            # The refusal's body follows its head.
            length = 0
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(self.buf) < length:
                piece = self.sock.recv(65536)
                if not piece:
                    break
                self.buf += piece
            self.body = self.buf[:length]

    def send(self, opcode, payload=b""):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def _frame(self):
        """One whole frame from the buffer, or None."""
        if len(self.buf) < 2:
            return None
        b0, b1 = self.buf[0], self.buf[1]
        n = b1 & 0x7F
        at = 2
        if n == 126:
            if len(self.buf) < 4:
                return None
            n = struct.unpack_from("!H", self.buf, 2)[0]
            at = 4
        elif n == 127:
            if len(self.buf) < 10:
                return None
            n = struct.unpack_from("!Q", self.buf, 2)[0]
            at = 10
        if b1 & 0x80:
            raise AssertionError("a server frame must not be masked")
        if len(self.buf) < at + n:
            return None
        payload = self.buf[at:at + n]
        self.buf = self.buf[at + n:]
        return b0 & 0x0F, payload

    def recv(self, timeout=30):
        """The next data frame (opcode, payload); pings are answered (or not) on the way.
        None when the server closed the connection."""
        deadline = time.time() + timeout
        while True:
            frame = self._frame()
            if frame is not None:
                opcode, payload = frame
                if opcode == OP_PING:
                    self.pings.append(time.time())
                    if self.answer_pings:
                        self.send(OP_PONG, payload)
                    continue
                if opcode == OP_CLOSE:
                    self.closed = True
                    return None
                if opcode == OP_PONG:
                    continue
                return frame
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no frame within %ss" % timeout)
            ready, _, _ = select.select([self.sock], [], [], min(left, 0.5))
            if not ready:
                continue
            try:
                piece = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                piece = b""
            if not piece:
                self.closed = True
                return None
            self.buf += piece

    def text(self, timeout=30):
        """The next text message, skipping binary frames."""
        deadline = time.time() + timeout
        while True:
            frame = self.recv(max(0.1, deadline - time.time()))
            if frame is None:
                return None
            if frame[0] == OP_TEXT:
                return frame[1].decode()

    def wait_closed(self, timeout=60):
        """True when the server ends the connection within `timeout` (data is skipped)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                if self.recv(max(0.1, deadline - time.time())) is None:
                    return True
            except TimeoutError:
                return False
        return False

    def start_reader(self):
        """Reads on a thread of its own from now on (pings answered as set): data frames land in
        `frames` as (opcode, payload, time), `closed_at` is set when the server ends it."""
        import threading
        self.frames = []
        self.closed_at = None
        self.lock = threading.Lock()

        def run():
            while not self.closed:
                try:
                    frame = self.recv(timeout=1)
                except TimeoutError:
                    continue
                except OSError:
                    break
                if frame is None:
                    break
                with self.lock:
                    self.frames.append((frame[0], frame[1], time.time()))
            self.closed_at = time.time()

        self.reader = threading.Thread(target=run, daemon=True)
        self.reader.start()

    def binary_count(self):
        with self.lock:
            return sum(1 for f in self.frames if f[0] == OP_BINARY)

    def close(self):
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass


def rle_decode(data, block):
    """Packets: a header with bit 7 set gives n literal blocks, else one block repeated n
    times (n at least 3)."""
    out = bytearray()
    i = 0
    while i < len(data):
        head = data[i]
        i += 1
        if head & 0x80:
            n = head & 0x7F
            if n == 0 or i + n * block > len(data):
                raise ValueError("bad literal run at %d" % (i - 1))
            out += data[i:i + n * block]
            i += n * block
        else:
            if head < 3 or i + block > len(data):
                raise ValueError("bad repeat run at %d" % (i - 1))
            out += data[i:i + block] * head
            i += block
    return bytes(out)


def decode_frame(data):
    """A streamed frame: ("front", bytes) or ("back", bytes), whichever block size decodes to
    a whole display."""
    for name, block, size in (("front", 3, FRONT_FRAME_SIZE), ("back", 2, BACK_FRAME_SIZE)):
        try:
            raw = rle_decode(data, block)
        except ValueError:
            continue
        if len(raw) == size:
            return name, raw
    raise AssertionError("frame of %d bytes decodes to neither display" % len(data))


def l4_levels(raw):
    """The 160x80 4-bit frame as rows of levels 0-15 (low nibble first)."""
    levels = []
    for b in raw:
        levels += [b & 0x0F, b >> 4]
    return [levels[y * 160:(y + 1) * 160] for y in range(80)]


def lvgl_image(width, height, pixels, cf="L8"):
    """An LVGL 9 image file: `pixels` rows of grey values (L8) or (r, g, b) (RGB888)."""
    if cf == "L8":
        fmt, bpp = 0x06, 1
        body = bytes(v for row in pixels for v in row)
    else:
        fmt, bpp = 0x0F, 3
        body = bytes(c for row in pixels for (r, g, b) in row for c in (b, g, r))
    return struct.pack("<BBHHHHH", 0x19, fmt, 0, width, height, width * bpp, 0) + body
