#!/usr/bin/env python3
"""Runs a GDB session in batch mode and checks what it printed.

    run_session.py --gdb GDB --session FILE --source-dir DIR [--define NAME=VALUE]...
                   [--through-program] -- PROGRAM [ARGS...]

The session file holds GDB commands, one a line, and checks in comments:

    # expect: REGEX   must match what was printed, after the previous expect's match
    # reject: REGEX   must match nowhere in what was printed

In commands and checks, @NAME@ is a --define, and @LINE:FILE:TEXT@ the
number of the first line of FILE (below --source-dir) that contains TEXT,
so that a breakpoint on a line survives edits of the lines above it.

GDB runs PROGRAM under the session (gdb -nx -batch -x SESSION --args ...).
With --through-program, PROGRAM is run itself and is expected to start GDB
(dxehost --gdb): it finds a wrapper through DXE_GDB that adds the session to
the command line it was given.

With --qemu QEMU --volume FILE, PROGRAM is the QEMU stage: QEMU boots it with
the volume, stopped before the first instruction, its GDB stub on a socket
of its own that the session reaches as @SOCKET@ (target remote @SOCKET@);
GDB gets the stage as its file. The serial output follows GDB's in what is
checked, after a line "--- serial ---".
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TIMEOUT_SECONDS = 180


def substitute(text, defines, source_dir):
    def line_of(match):
        path, needle = match.group(1), match.group(2)
        with open(os.path.join(source_dir, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if needle in line:
                    return str(number)
        raise SystemExit("run_session: no line of %s contains '%s'" % (path, needle))

    text = re.sub(r"@LINE:([^:@]+):([^@]+)@", line_of, text)
    for name, value in defines.items():
        text = text.replace("@%s@" % name, value)
    leftover = re.search(r"@[A-Z_]+@", text)
    if leftover:
        raise SystemExit("run_session: nothing defines %s" % leftover.group(0))
    return text


def parse_session(path, defines, source_dir):
    commands, expects, rejects = [], [], []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = substitute(raw.rstrip("\n"), defines, source_dir)
            check = re.match(r"#\s*(expect|reject):\s?(.*)$", line)
            if check:
                (expects if check.group(1) == "expect" else rejects).append(check.group(2))
            elif line.strip() and not line.lstrip().startswith("#"):
                commands.append(line)
    return commands, expects, rejects


WRAPPER = '''#!/usr/bin/env python3
# Starts GDB with the test session added before --args.
import os, sys
args = sys.argv[1:]
at = args.index("--args") if "--args" in args else len(args)
extra = ["-nx", "-batch"] + args[:at] + ["-x", %(session)r]
os.execv(%(gdb)r, [%(gdb)r] + extra + args[at:])
'''


def start_qemu(options, scratch, socket_path):
    """QEMU on our reset stage, the stage and the volume, waiting for GDB on a socket."""
    serial = os.path.join(scratch, "serial.log")
    command = [options.qemu, "-machine", "q35", "-accel", "tcg", "-m", "256M", "-bios", options.bios,
               "-nographic", "-vga", "none",
               "-serial", "file:" + serial, "-monitor", "none", "-net", "none", "-no-reboot",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4", "-kernel", options.program[0],
               "-initrd", options.volume, "-S",
               "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0" % socket_path, "-gdb", "chardev:gdb0"]
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.path.exists(socket_path) or process.poll() is not None:
            break
        time.sleep(0.01)
    return process, serial


def run(options, commands, scratch, socket_path):
    qemu = None
    if options.qemu:
        qemu, serial = start_qemu(options, scratch, socket_path)
    session = os.path.join(scratch, "session.gdb")
    with open(session, "w", encoding="utf-8") as f:
        f.write("\n".join(commands) + "\n")
    env = dict(os.environ)
    # LeakSanitizer cannot run under ptrace; everything else of the
    # sanitizers stays on.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    if options.qemu:
        command = [options.gdb, "-nx", "-batch", "-x", session, options.program[0]]
    elif options.through_program:
        wrapper = os.path.join(scratch, "gdb")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(WRAPPER % {"session": session, "gdb": options.gdb})
        os.chmod(wrapper, 0o755)
        env["DXE_GDB"] = wrapper
        command = options.program
    else:
        command = [options.gdb, "-nx", "-batch", "-x", session, "--args"] + options.program
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=env, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        output += b"\nrun_session: killed after %d seconds\n" % TIMEOUT_SECONDS
    text = output.decode("utf-8", errors="replace")
    if qemu is not None:
        os.killpg(qemu.pid, signal.SIGKILL)
        said, _ = qemu.communicate()
        text += said.decode("utf-8", errors="replace")
        text += "--- serial ---\n"
        if os.path.exists(serial):
            with open(serial, encoding="utf-8", errors="replace") as f:
                text += f.read()
    return text


def check(output, expects, rejects):
    failures = []
    position = 0
    for expect in expects:
        match = re.compile(expect, re.MULTILINE).search(output, position)
        if match is None:
            failures.append("expected, after what matched before: %s" % expect)
            break
        position = match.end()
    for reject in rejects:
        match = re.compile(reject, re.MULTILINE).search(output)
        if match is not None:
            failures.append("rejected, but printed: %s (%r)" % (reject, match.group(0)))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gdb", required=True)
    parser.add_argument("--session", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--define", action="append", default=[])
    parser.add_argument("--through-program", action="store_true")
    parser.add_argument("--qemu")
    parser.add_argument("--volume")
    parser.add_argument("--bios", help="the machine's flash: our reset stage")
    parser.add_argument("program", nargs="+")
    options = parser.parse_args()
    defines = dict(d.split("=", 1) for d in options.define)
    with tempfile.TemporaryDirectory(prefix="gdb-session-") as scratch:
        socket_path = os.path.join(scratch, "gdb.socket")
        defines["SOCKET"] = socket_path
        commands, expects, rejects = parse_session(options.session, defines, options.source_dir)
        if not expects:
            raise SystemExit("run_session: %s checks nothing" % options.session)
        output = run(options, commands, scratch, socket_path)
    sys.stdout.write(output)
    failures = check(output, expects, rejects)
    for failure in failures:
        print("run_session: FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
