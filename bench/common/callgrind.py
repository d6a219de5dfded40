"""Instructions counted by callgrind on this host (the benchmarks' x86 proxy for the chip)."""

import re
import subprocess
import sys


def callgrind_instructions(command, collect=(), timeout=1800):
    """The instructions `command` ran, or only those inside the functions matching `collect`;
    ends the benchmark when valgrind gives no summary."""
    r = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         *["--toggle-collect=" + f for f in collect], *command],
        capture_output=True, text=True, check=True, timeout=timeout)
    m = re.search(r"Collected\s*:\s*(\d+)", r.stderr)
    if not m:
        sys.exit("no callgrind summary:\n" + r.stderr)
    return int(m.group(1))
