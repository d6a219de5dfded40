#!/usr/bin/env python3
"""Writes the seed corpora of the TCP/IP fuzz targets: each seed is a peer's packets in the
targets' input format (length, control byte, IPv4 packet), checksums left to the harness and
acknowledgements counted from the device's initial sequence number."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FIX, RELATIVE = 0, 2


def tick(steps):
    return steps << 2


def ip(src, dst, proto, body, ident=1, flags_offset=0x4000):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), ident, flags_offset, 64, proto, 0,
                         bytes(src), bytes(dst))
    return header + body


def tcp(sport, dport, seq, ack, flags, data=b"", options=b""):
    offset = (20 + len(options)) // 4
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack, offset << 4, flags, 8192, 0, 0) + options + data


def record(packet, control):
    return struct.pack("!HB", len(packet), control) + packet


class Peer:
    def __init__(self, me, device, port, sport=40000):
        self.me, self.device, self.port, self.sport = me, device, port, sport
        self.seq = 1000
        self.out = b""

    def send(self, flags, data=b"", control=RELATIVE | tick(1), options=b"", ack=0):
        # ack 0 (relative): everything the device has sent so far.
        segment = tcp(self.sport, self.port, self.seq, ack if flags != 0x02 else 0, flags, data, options)
        self.out += record(ip(self.me, self.device, 6, segment), control)
        self.seq += len(data) + (1 if flags & 0x03 else 0)

    def handshake(self):
        self.send(0x02, options=b"\x02\x04\x05\xb4", control=tick(1))
        self.send(0x10, ack=1)

    def data(self, text, control=RELATIVE | tick(2)):
        self.send(0x18, text, control)


def write(folder, name, data):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(data)


def session(me, device, port, *texts, end=0x11, sport=40000):
    p = Peer(me, device, port, sport)
    p.handshake()
    for text in texts:
        p.data(text)
    # What the device answered is taken in before the close.
    p.send(0x10, control=RELATIVE | tick(4))
    p.send(0x10, control=RELATIVE | tick(4))
    if end:
        p.send(end)
    return p


def split(first_bytes):
    return (first_bytes // 8) << 5


def overlap(me, device):
    # "echo ok " once, then again followed by "overlap\r" in one segment sent as two fragments,
    # the first with the TCP header and 4 data bytes: the stack trims the 8 bytes it has from
    # the reassembled chain and leaves its first buffer empty.
    p = Peer(me, device, 23)
    p.handshake()
    p.data(b"echo ok ")
    p.seq -= 8
    p.data(b"echo ok overlap\r", control=RELATIVE | tick(2) | split(24))
    p.send(0x11)
    return p


def far_fin(me, device, port, text):
    # A FIN half the sequence space away from what the device expects next.
    p = Peer(me, device, port)
    p.handshake()
    p.data(text)
    p.seq = (p.seq + 0x80000000) & 0xFFFFFFFF
    p.send(0x11)
    return p


def ping(me, device):
    body = struct.pack("!BBHHH", 8, 0, 0, 1, 1) + b"ping"
    return record(ip(me, device, 1, body), tick(1))


def main():
    usb_peer, usb_device = (10, 0, 4, 21), (10, 0, 4, 20)
    shell = {
        "echo": session(usb_peer, usb_device, 23, b"echo hi\r"),
        "help_and_exit": session(usb_peer, usb_device, 23, b"help\r", b"exit\r", end=0),
        "keys": session(usb_peer, usb_device, 23, b"ec\x1b[D\x1b[C\tho a\x7fb\x1b[1;5D\x17\x03", b"\x1b[A\r"),
        "log_then_reset": session(usb_peer, usb_device, 23, b"log\r", end=0x04),
        "reset_at_once": session(usb_peer, usb_device, 23, end=0x04),
        "long_line": session(usb_peer, usb_device, 23, *([b"x" * 1400] * 4), b"\r"),
        "overlap": overlap(usb_peer, usb_device),
    }
    for name, p in shell.items():
        write("shell_corpus", name, p.out)
    write("shell_corpus", "ping", ping(usb_peer, usb_device))
    write("shell_corpus", "far_fin", far_fin(usb_peer, usb_device, 23, b"echo hi\r").out)
    write("shell_corpus", "two_shells", shell["echo"].out +
          session(usb_peer, usb_device, 23, b"uptime\r", sport=40001).out)

    other_peer, other_device = (10, 0, 2, 2), (10, 0, 2, 15)
    host = b"Host: 10.0.2.15\r\n"
    web = {
        "get_root": [b"GET / HTTP/1.1\r\n" + host + b"\r\n"],
        "get_file": [b"GET /index.html HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n"],
        "get_api": [b"GET /api/device HTTP/1.1\r\n" + host + b"\r\n"],
        "post_api": [b"POST /api/display/draw HTTP/1.1\r\n" + host + b"Content-Length: 5\r\n\r\n", b"hello"],
        "pipelined": [b"GET / HTTP/1.1\r\n" + host + b"\r\nGET /index.html HTTP/1.1\r\n" + host + b"\r\n"],
        "websocket": [b"GET /ws_test HTTP/1.1\r\n" + host + b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                      b"\x81\x84\x01\x02\x03\x04" + bytes(c ^ m for c, m in zip(b"ping", b"\x01\x02\x03\x04"))],
        "options": [b"OPTIONS /api/storage/list HTTP/1.1\r\n" + host + b"\r\n"],
    }
    for name, texts in web.items():
        write("web_corpus", name, session(other_peer, other_device, 80, *texts).out)
    write("web_corpus", "far_fin", far_fin(other_peer, other_device, 80, web["get_root"][0]).out)
    write("web_corpus", "shell_refused", session(other_peer, other_device, 23, b"echo hi\r").out)
    write("web_corpus", "ping", ping(other_peer, other_device))


if __name__ == "__main__":
    main()
