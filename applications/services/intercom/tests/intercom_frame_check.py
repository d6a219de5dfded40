#!/usr/bin/python3
"""Reads what one side put on the intercom wire and checks it from the frame layout alone:
a run of 0x55 sync bytes, one 0xAA, then whole 1024-byte frames of channel (1 byte), payload
size (2 bytes, little-endian, below 1020), 1019 payload bytes and a CRC-16 (little-endian) over
channel, size and payload (polynomial 0x0007, initial 0, MSB first, no reflection, no final XOR).
Prints one line for the sync and one per frame; exits 1 on anything else."""

import sys

FRAME = 1024


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x0007) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def main(path):
    stream = open(path, "rb").read()
    at = 0
    while at < len(stream) and stream[at] == 0x55:
        at += 1
    if at == 0 or at >= len(stream) or stream[at] != 0xAA:
        print("no sync prefix")
        return 1
    at += 1
    print("sync 0x55 x1+ 0xaa")
    status = 0
    while at < len(stream):
        frame = stream[at:at + FRAME]
        at += FRAME
        if len(frame) < FRAME:
            print("partial frame of %d bytes" % len(frame))
            return 1
        channel = frame[0]
        size = frame[1] | (frame[2] << 8)
        check = frame[1022] | (frame[1023] << 8)
        ok = size < 1020 and crc16(frame[:3 + size]) == check
        print("frame %d %d %s" % (channel, size, "ok" if ok else "bad"))
        if not ok:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
