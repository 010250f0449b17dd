#!/usr/bin/env python3
"""Runs one boot several times and requires the same output from each.

usage: repeat_boot.py COUNT COMMAND [ARGUMENTS...]

Every run must exit with status 0. Addresses of the runner process itself
(hexadecimal numbers of 4 GiB and above: its static data, which address
space randomisation moves) are masked; everything inside the machine, whose
memory lies below 2 GiB, must be the same byte for byte. The first
difference is printed.
"""
import re
import subprocess
import sys

RUNNER_ADDRESS = re.compile(r"0x[0-9a-fA-F]{9,16}\b")


def masked(text):
    return RUNNER_ADDRESS.sub(
        lambda m: "<runner address>" if int(m.group(0), 16) >= 1 << 32 else m.group(0), text)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    count = int(sys.argv[1])
    command = sys.argv[2:]
    first = None
    for run in range(1, count + 1):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        out = done.stdout.decode("utf-8", "replace")
        if done.returncode != 0:
            print(out)
            print(f"run {run}: exit status {done.returncode}")
            return 1
        out = masked(out)
        if first is None:
            first = out
            continue
        if out != first:
            a, b = first.splitlines(), out.splitlines()
            for i in range(max(len(a), len(b))):
                left = a[i] if i < len(a) else "(nothing)"
                right = b[i] if i < len(b) else "(nothing)"
                if left != right:
                    print(f"run {run} differs from run 1 at line {i + 1}:\n  run 1: {left}\n  run {run}: {right}")
                    break
            return 1
    print(f"{count} runs, identical output ({len(first.splitlines())} lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
