"""Independent decoder of the block run-length format: reads blk_size from argv[1], the
encoded bytes from stdin, writes the decoded bytes to stdout; exits 1 on a malformed stream."""
import sys

blk = int(sys.argv[1])
data = sys.stdin.buffer.read()
out = bytearray()
i = 0
while i < len(data):
    c = data[i]
    i += 1
    if c & 0x80:
        n = c & 0x7F
        if n == 0 or i + n * blk > len(data):
            sys.exit(1)
        out += data[i:i + n * blk]
        i += n * blk
    else:
        if c < 3 or i + blk > len(data):
            sys.exit(1)
        out += data[i:i + blk] * c
        i += blk
sys.stdout.buffer.write(out)
