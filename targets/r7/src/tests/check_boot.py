#!/usr/bin/env python3
"""Runs the start-up test binary in one scenario and checks what it logged."""

import os
import re
import subprocess
import sys

RECORD = re.compile(r"^\d+ \x1b\[[0-9;]*m\[([EWIDT ])\]\[([^\]]*)\] \x1b\[0m(.*)$")


def run(binary, env):
    result = subprocess.run([binary], env={**os.environ, **env}, capture_output=True, timeout=60)
    text = result.stdout.decode("utf-8", "replace")
    return result.returncode, text


def records(text):
    """Log records as (letter, tag, message); other lines as (None, None, line)."""
    out = []
    for line in text.replace("\r\n", "\n").split("\n"):
        match = RECORD.match(line)
        if match:
            out.append(match.groups())
        elif line:
            out.append((None, None, line))
    return out


def expect(condition, message, text):
    if not condition:
        sys.exit(f"FAIL: {message}\n--- output ---\n{text}")


def startup_messages(recs):
    return [(letter, msg) for letter, tag, msg in recs if tag == "SvcStartup" or msg == "Startup complete"]


def check_normal(binary, debug):
    env = {"BOOT_TEST_LOG": "debug"} if debug else {}
    rc, text = run(binary, env)
    expect(rc == 0, f"exit status {rc}", text)
    recs = records(text)
    plain = [msg for _, _, msg in recs]
    expect("LOG serial=5 baud=230400" in plain, "log routed to port 6 at 230400 baud", text)
    expected = [("I", "Starting 2 services")]
    if debug:
        expected += [("D", "Starting service BootFirstSrv"), ("D", "Starting service BootSecondSrv")]
    expected += [("I", "Startup complete")]
    expect(startup_messages(recs) == expected, f"start-up records {startup_messages(recs)}", text)
    expect(("I", "Velmora", "Boot mode 0") in recs, "boot mode record", text)
    banner = [msg for letter, tag, msg in recs if tag == "Velmora" and msg == ""]
    expect("\tFirmware version:\tunknown" in text, "version banner", text)
    expect(banner, "banner record starts with a line break", text)
    expect("SERVICE BootFirstSrv appid=boot_first" in plain, "first service runs with its appid", text)
    expect("SERVICE BootSecondSrv appid=boot_second" in plain, "second service runs with its appid", text)
    expect("DONE init_stage=1" in plain, "second hardware stage ran", text)


def check_no_version(binary):
    rc, text = run(binary, {"BOOT_TEST_VERSION": "none"})
    expect(rc == 0, f"exit status {rc}", text)
    expect(("I", "Velmora", "No build info for Firmware") in records(text), "missing version record", text)
    expect("Startup complete" in text, "start-up goes on", text)


def check_update(binary):
    rc, text = run(binary, {"BOOT_TEST_MODE": "update", "BOOT_TEST_LOG": "debug"})
    expect(rc == 0, f"exit status {rc}", text)
    plain = [msg for _, _, msg in records(text)]
    expect("RESET boot_mode=0 services=0 init_stage=0 early_stage=1" in plain,
           "update boot: reset with boot mode Normal, no service, no Init", text)
    expect("Starting" not in text and "Startup complete" not in text, "no service start", text)


def check_kernel_dead(binary):
    rc, text = run(binary, {"BOOT_TEST_END_SCHEDULER": "1"})
    expect(rc == 70, f"exit status {rc} (the crash's)", text)
    expect("[CRASH]" in text and "Kernel is Dead" in text, "crash when the scheduler returns", text)


def main():
    binary, scenario = sys.argv[1], sys.argv[2]
    {
        "info": lambda: check_normal(binary, debug=False),
        "debug": lambda: check_normal(binary, debug=True),
        "no_version": lambda: check_no_version(binary),
        "update": lambda: check_update(binary),
        "kernel_dead": lambda: check_kernel_dead(binary),
    }[scenario]()
    print(f"boot {scenario}: ok")


if __name__ == "__main__":
    main()
