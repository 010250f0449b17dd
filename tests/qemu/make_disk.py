#!/usr/bin/env python3
"""make_disk.py OUTPUT NAME=FILE...: a disk image for the QEMU boots.

An MBR partition table with one Linux partition from 1 MiB on, which holds
an ext2 file system (made by mke2fs from e2fsprogs) with each FILE at the
path NAME. The image is sized for its files with room to spare.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
PARTITION_START = 2048  # sectors: 1 MiB


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    output = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        total = 0
        for spec in sys.argv[2:]:
            name, sep, path = spec.partition("=")
            if not sep or not name or name.startswith("/") or ".." in name.split("/"):
                sys.exit(f"make_disk.py: '{spec}' is not NAME=FILE with a relative NAME")
            target = os.path.join(root, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(path, target)
            total += os.path.getsize(path)
        # Room for the file system's own records, and some to spare.
        size_kib = max(4096, (total * 5 // 4) // 1024 + 2048)
        mke2fs = shutil.which("mke2fs") or "/usr/sbin/mke2fs"
        subprocess.run([mke2fs, "-q", "-F", "-t", "ext2", "-L", "dxedisk", "-d", root,
                        "-E", f"offset={PARTITION_START * SECTOR}", output, f"{size_kib}k"],
                       check=True, env=dict(os.environ, E2FSPROGS_FAKE_TIME="1"))
    with open(output, "r+b") as disk:
        disk.seek(0, os.SEEK_END)
        sectors = disk.tell() // SECTOR
        # status, first CHS (unused), type 0x83, last CHS (unused), first LBA, sectors
        entry = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", PARTITION_START, sectors - PARTITION_START)
        disk.seek(446)
        disk.write(entry + bytes(48) + b"\x55\xaa")


if __name__ == "__main__":
    main()
