# GDB extension for the DXE core and its drivers. Load it with
#
#     (gdb) source tools/gdb/dxe.py
#
# and run `dxe-symbols --auto` (docs/debugging.md). Works against dxehost
# (a local process) and against QEMU's GDB stub with the firmware build.
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
if _here not in sys.path:
    sys.path.insert(0, _here)

import dxegdb.commands  # noqa: E402

# Sourcing the file again keeps the session (its loaded symbols and breakpoints).
dxe_session = dxegdb.commands.register()
