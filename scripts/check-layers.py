#!/usr/bin/env python3
"""Checks that every quoted include of the core goes to its own layer or below.

Usage: check-layers.py [ROOT]      check the tree at ROOT (default: this repository)
       check-layers.py --self-test check the checker on a small fixture tree

Every file of core code belongs to exactly one layer of LAYERS (the first
pattern that matches it, so files named on their own come before the folder
they sit in). A file may include headers of its own layer or of a lower one.
A subsystem that must call upward does it through a hook or a table that the
higher layer fills, never through an include.

drivers/, tools/ and platform/ are built apart from the core: they may
include only the UEFI and PI types of include/ and headers of their own
folder (plus the few core headers of TOP_ALLOWED, each with its reason). host/ and tests/ may
include anything.

Exit status: 0 when the tree keeps the layers, 1 with one line per fault.
"""

import fnmatch
import os
import re
import sys
import tempfile

# (layer, patterns). A pattern ending in "/" is a folder and everything below
# it; any other pattern is matched against the file's path from the root, so
# "diag/print.*" takes diag/print.h and diag/print.cpp.
LAYERS = [
    (0, ["include/"]),                                          # UEFI and PI types, base routines
    (1, ["arch/"]),                                             # processor and serial port
    (2, ["common/", "diag/print.*", "diag/debug.*"]),           # what every subsystem may use
    (3, ["event/tpl.*", "event/event_record.h"]),               # priority levels, locks, queues
    (4, ["diag/status_code.*", "diag/stop.*", "diag/perf.*"]),  # status codes, stopping, perf records
    (5, ["memory/"]),                                           # memory map, pages, pool, GCD
    (6, ["event/"]),                                            # events, timers
    (7, ["image/device_path.*"]),                               # device-path routines
    (8, ["handle/"]),                                           # protocol database, driver model
    (9, ["image/"]),                                            # loader, image services, sources
    (10, ["fv/"]),                                              # volumes, sections, decompression
    (11, ["dispatcher/"]),                                      # dependency expressions, dispatcher
    (12, ["diag/exception.*"]),                                 # the exception report
    (13, ["core/"]),                                            # entry, start-up, service tables
]

# Folders above the core: built for the host or as separate images.
TOP = ["host/", "tools/", "tests/", "drivers/", "platform/"]
# Of those, the ones that see the core only through include/ and themselves.
SEPARATE = ["tools/", "drivers/", "platform/"]
# Core headers a separate folder may still include, and why.
TOP_ALLOWED = {
    # The compress tool's decode command and its round-trip check run the
    # core's own decoder, so that the tool and the core cannot disagree.
    ("tools/", "fv/decompress.h"),
    # Drivers format text with the core's print engine compiled into their
    # own image: it depends on nothing but include/.
    ("drivers/", "diag/print.h"),
    # A platform's earlier-phase stage loads the core's image with the core's
    # own loader and prints its messages with the print engine, both compiled
    # into the stage.
    ("platform/", "image/pe_loader.h"),
    ("platform/", "diag/print.h"),
    # The bare back-ends read the QEMU command line, which the stage passes
    # on in a GUID extension record named there.
    ("drivers/", "platform/qemu/command_line.h"),
}

# Folders that hold no C or C++ source of the product.
SKIPPED = {"build", "cmake", "docs", "scripts", ".git"}
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".S", ".s", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    """The layer of a path relative to the root: a number, "top", or None."""
    for layer, patterns in LAYERS:
        for pattern in patterns:
            if pattern.endswith("/"):
                if path.startswith(pattern):
                    return layer
            elif fnmatch.fnmatchcase(path, pattern):
                return layer
    for folder in TOP:
        if path.startswith(folder):
            return "top"
    return None


def source_files(root):
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == ".":
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("."))
        else:
            dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_folder, name)).replace(os.sep, "/")


def resolve(root, including, name):
    """The path from the root of the file `name` means, or None outside the tree.

    The order is the compiler's for quoted includes with the core's include
    directories: the including file's folder, then include/, then the root.
    """
    here = os.path.dirname(including)
    for candidate in (os.path.join(here, name), os.path.join("include", name), name):
        candidate = os.path.normpath(candidate).replace(os.sep, "/")
        if candidate.startswith("../"):
            continue
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    """One line per fault of the tree at `root`."""
    faults = []
    for path in source_files(root):
        own = layer_of(path)
        if own is None:
            faults.append(f"{path}: not in the layer table of scripts/check-layers.py")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            target = resolve(root, path, name)
            if target is None:
                continue  # a header of an installed package, not ours
            theirs = layer_of(target)
            where = f"{path}:{number}"
            if own == "top":
                folder = next(f for f in TOP if path.startswith(f))
                if folder not in SEPARATE:
                    continue
                if theirs == 0 or target.startswith(folder) or (folder, target) in TOP_ALLOWED:
                    continue
                faults.append(f'{where}: "{name}" is a core header; {folder} may include only include/ and {folder}')
            elif theirs is None:
                faults.append(f'{where}: "{name}" is in no layer')
            elif theirs == "top":
                faults.append(f'{where}: "{name}" belongs above the core (layer {own} includes {target})')
            elif theirs > own:
                faults.append(f'{where}: "{name}" is layer {theirs}, above this file\'s layer {own}; '
                              'call upward through a hook or table that the higher layer fills')
    return faults


def self_test():
    """Runs the checker over a fixture tree and compares the faults it names."""
    fixture = {
        "include/efi/base.h": "",
        "include/efi/tables.h": '#include "efi/base.h"\n#include "memory/gcd.h"\n',     # 0 -> 5
        "arch/arch.h": '#include "efi/base.h"\n',
        "common/hand_off_list.h": '#include "efi/base.h"\n',
        "diag/print.h": '#include "common/hand_off_list.h"\n',                          # 2 -> 2
        "diag/stop.cpp": '#include "diag/stop.h"\n#include "diag/status_code.h"\n',
        "diag/stop.h": "",
        "diag/status_code.h": "",
        "diag/exception.h": '#include "arch/arch.h"\n',
        "event/tpl.h": '#include "common/hand_off_list.h"\n',
        "event/tpl.cpp": '#include "tpl.h"\n#include "event_record.h"\n',              # relative, 3 -> 3
        "event/event_record.h": '#include "event/tpl.h"\n',
        "event/event.h": '#include "event/event_record.h"\n#include "memory/gcd.h"\n',
        "event/event.cpp": '#include "handle/handle.h"\n#include <stdint.h>\n',         # 6 -> 8
        "memory/gcd.h": '#include "event/tpl.h"\n',
        "memory/page.cpp": '#  include "event/event.h"\n#include "LzmaDec.h"\n',       # 5 -> 6; outside
        "handle/handle.h": '#include "image/device_path.h"\n#include "memory/gcd.h"\n',
        "image/device_path.h": '#include "handle/handle.h"\n',                         # 7 -> 8
        "image/pe_loader.cpp": '#include "image/device_path.h"\n#include "diag/exception.h"\n',  # 9 -> 12
        "core/start.cpp": '#include "diag/exception.h"\n#include "host/machine.h"\n',  # 13 -> top
        "security/guard.cpp": "",                                                      # no layer
        "host/machine.h": '#include "core/start.cpp"\n',
        "tests/core/start_test.cpp": '#include "core/start.cpp"\n',
        "tools/fv/main.cpp": '#include "efi/base.h"\n#include "tools/fv/fv.h"\n#include "fv/decompress.h"\n',
        "tools/fv/fv.h": "",
        "fv/decompress.h": "",
        "drivers/timer/timer.cpp": '#include "efi/tables.h"\n#include "event/tpl.h"\n',  # core header
        "docs/example.h": '#include "core/start.cpp"\n',                               # skipped folder
    }
    expected = [
        'include/efi/tables.h:2: "memory/gcd.h" is layer 5, above',
        'event/event.cpp:1: "handle/handle.h" is layer 8, above',
        'memory/page.cpp:1: "event/event.h" is layer 6, above',
        'image/device_path.h:1: "handle/handle.h" is layer 8, above',
        'image/pe_loader.cpp:2: "diag/exception.h" is layer 12, above',
        'core/start.cpp:2: "host/machine.h" belongs above the core',
        "security/guard.cpp: not in the layer table",
        'drivers/timer/timer.cpp:2: "event/tpl.h" is a core header',
    ]
    with tempfile.TemporaryDirectory() as root:
        for path, text in fixture.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        faults = check(root)
    missing = [e for e in expected if not any(f.startswith(e) for f in faults)]
    unexpected = [f for f in faults if not any(f.startswith(e) for e in expected)]
    for e in missing:
        print(f"self-test: fault not found: {e}")
    for f in unexpected:
        print(f"self-test: fault not expected: {f}")
    if missing or unexpected:
        return 1
    print(f"self-test: the {len(expected)} faults of the fixture tree found, nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} include(s) break the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
