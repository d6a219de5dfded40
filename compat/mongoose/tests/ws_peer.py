"""WebSocket peer for the library's tests: python3-websockets as a client, and raw frames over a
plain socket where the client library would refuse to send them. Usage: ws_peer.py PORT CASE."""

import asyncio
import os
import socket
import struct
import sys

import websockets


def url(port):
    return f"ws://127.0.0.1:{port}/ws"


async def echo(port):
    async with websockets.connect(url(port), max_size=None) as ws:
        await ws.send("hello")
        assert await ws.recv() == "hello"
        await ws.send(b"\x00\x01\xff")
        assert await ws.recv() == b"\x00\x01\xff"
        big = "x" * 16000
        await ws.send(big)
        assert await ws.recv() == big
        # Fragmented: the library sends each piece as its own frame.
        await ws.send(["frag", "mented", "!"])
        assert await ws.recv() == "fragmented!"
        pong = await ws.ping(b"pp")
        await asyncio.wait_for(pong, 5)
        await ws.close(code=1000, reason="bye")
        assert ws.close_code == 1000, ws.close_code
    print("ok")


async def oversize(port):
    async with websockets.connect(url(port), max_size=None) as ws:
        await ws.send("y" * 16385)
        try:
            await asyncio.wait_for(ws.recv(), 5)
            raise AssertionError("message echoed")
        except websockets.ConnectionClosed as e:
            assert e.rcvd.code == 1009, e.rcvd
    print("ok")


def raw_upgrade(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, "closed during the upgrade"
        head += chunk
    # The accept value of the key above, as RFC 6455 gives it.
    assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" in head, head
    return s


def read_frame(s):
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", exact(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", exact(8))[0]
    return b0, exact(n)


def masked(opcode, payload, fin=True):
    key = os.urandom(4)
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([(0x80 if fin else 0) | opcode, 0x80 | len(payload)]) + key + body


def expect_close(s, code):
    b0, payload = read_frame(s)
    assert b0 == 0x88, hex(b0)
    got = struct.unpack("!H", payload[:2])[0]
    assert got == code, got


def raw_cases(port):
    # Unmasked from a client: a protocol error.
    s = raw_upgrade(port)
    s.sendall(bytes([0x81, 3]) + b"abc")
    expect_close(s, 1002)
    # An opcode that does not exist.
    s = raw_upgrade(port)
    s.sendall(masked(3, b"zz"))
    expect_close(s, 1002)
    # Masked text, and a ping in the middle of a fragmented message.
    s = raw_upgrade(port)
    s.sendall(masked(1, b"par", fin=False) + masked(9, b"in") + masked(0, b"ts"))
    b0, payload = read_frame(s)
    assert (b0, payload) == (0x8A, b"in"), (b0, payload)
    b0, payload = read_frame(s)
    assert (b0, payload) == (0x81, b"parts"), (b0, payload)
    s.sendall(masked(8, struct.pack("!H", 1000)))
    expect_close(s, 1000)
    assert s.recv(10) == b""
    print("ok")


CASES = {
    "echo": lambda port: asyncio.run(echo(port)),
    "oversize": lambda port: asyncio.run(oversize(port)),
    "raw": raw_cases,
}

if __name__ == "__main__":
    CASES[sys.argv[2]](int(sys.argv[1]))
