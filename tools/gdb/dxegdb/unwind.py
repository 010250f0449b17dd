"""Unwinding a frame of x64 code that follows the Microsoft x64 convention.

GDB unwinds a frame from DWARF call-frame information or by reading its
prologue. Code built for the UEFI target has neither in a form GDB can use
on a Linux process or a bare machine: its call-frame information is the
PE/COFF exception directory (.pdata and .xdata), and its prologues keep a
frame pointer that does not point at the saved one. This module reads that
directory from the image in memory and undoes a frame the way the
convention's own unwinder does: the prologue's unwind codes, or the
epilogue's instructions when the frame is stopped inside one.

Memory is read through `mem(address, size)` (bytes or None). Registers are
a dict from name ("rip", "rsp", "rbx", ...) to integer.
"""

import struct

REGISTERS = ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
             "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15")
# What a callee keeps for its caller (besides rsp and rip).
NONVOLATILE = ("rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15")

UWOP_PUSH_NONVOL = 0
UWOP_ALLOC_LARGE = 1
UWOP_ALLOC_SMALL = 2
UWOP_SET_FPREG = 3
UWOP_SAVE_NONVOL = 4
UWOP_SAVE_NONVOL_FAR = 5
UWOP_SAVE_XMM128 = 8
UWOP_SAVE_XMM128_FAR = 9
UWOP_PUSH_MACHFRAME = 10
UNW_FLAG_CHAININFO = 0x4

# Slots each operation takes in the code array.
_SLOTS = {UWOP_PUSH_NONVOL: 1, UWOP_ALLOC_SMALL: 1, UWOP_SET_FPREG: 1, UWOP_PUSH_MACHFRAME: 1,
          UWOP_SAVE_NONVOL: 2, UWOP_SAVE_XMM128: 2, UWOP_SAVE_NONVOL_FAR: 3, UWOP_SAVE_XMM128_FAR: 3}
MAX_CHAIN = 32
MAX_FUNCTIONS = 1 << 20


class UnwindError(Exception):
    """The frame cannot be undone from what is in memory; str() says why."""


class Caller:
    """The caller's registers, and the frame's identity: the stack address
    of its return slot plus 8 (the caller's rsp after the return) and the
    start of the function."""

    def __init__(self, registers, cfa, function_start):
        self.registers = registers
        self.cfa = cfa
        self.function_start = function_start


def _read(mem, address, size, what):
    data = mem(address, size)
    if data is None or len(data) < size:
        raise UnwindError("cannot read %s at 0x%x" % (what, address))
    return bytes(data[:size])


def _u64(mem, address, what="the stack"):
    return struct.unpack("<Q", _read(mem, address, 8, what))[0]


class FunctionTable:
    """The sorted RUNTIME_FUNCTION entries of one image in memory."""

    def __init__(self, mem, base, rva, size, image_size):
        self.mem = mem
        self.base = base
        self.entries = []
        if rva == 0 or size < 12:
            return
        count = min(size // 12, MAX_FUNCTIONS)
        if rva + 12 * count > image_size:
            raise UnwindError("the exception directory runs past the image")
        raw = _read(mem, base + rva, 12 * count, "the exception directory")
        entries = [struct.unpack_from("<III", raw, 12 * i) for i in range(count)]
        # A linker writes the table sorted; a table that is not is not used.
        valid = [e for e in entries if e[0] < e[1] <= image_size and e[2] < image_size]
        valid.sort()
        self.entries = valid

    def lookup(self, rva):
        low, high = 0, len(self.entries)
        while low < high:
            middle = (low + high) // 2
            begin, end, _ = self.entries[middle]
            if rva < begin:
                high = middle
            elif rva >= end:
                low = middle + 1
            else:
                return self.entries[middle]
        return None


class UnwindInfo:
    def __init__(self, mem, address):
        head = _read(mem, address, 4, "unwind information")
        self.version = head[0] & 0x7
        self.flags = head[0] >> 3
        self.prolog_size = head[1]
        count = head[2]
        self.frame_register = head[3] & 0xF
        self.frame_offset = (head[3] >> 4) * 16
        if self.version not in (1, 2):
            raise UnwindError("unwind information version %d at 0x%x" % (self.version, address))
        raw = _read(mem, address + 4, 2 * count, "unwind codes") if count else b""
        self.codes = [struct.unpack_from("<H", raw, 2 * i)[0] for i in range(count)]
        self.chained = None
        if self.flags & UNW_FLAG_CHAININFO:
            at = address + 4 + 2 * ((count + 1) & ~1)
            self.chained = struct.unpack("<III", _read(mem, at, 12, "chained unwind information"))


def _operations(info):
    """(prologue offset, operation, operation info, extra slots) of each code."""
    i = 0
    codes = info.codes
    while i < len(codes):
        code = codes[i]
        offset, op, op_info = code & 0xFF, (code >> 8) & 0xF, code >> 12
        if op == UWOP_ALLOC_LARGE:
            slots = 2 if op_info == 0 else 3
        elif op in _SLOTS:
            slots = _SLOTS[op]
        else:
            raise UnwindError("unknown unwind operation %d" % op)
        if i + slots > len(codes):
            raise UnwindError("unwind operation %d runs past its codes" % op)
        yield offset, op, op_info, codes[i + 1:i + slots]
        i += slots


def _register(regs, number):
    name = REGISTERS[number]
    if name not in regs:
        raise UnwindError("the frame register %s is not known in this frame" % name)
    return regs[name]


def _apply_codes(mem, info, regs, prologue_offset):
    """Undoes the prologue operations of `info` that had run at
    `prologue_offset` (None: all of them). Returns True when a machine
    frame gave the return address and stack."""
    frame = regs["rsp"]
    if info.frame_register != 0:
        set_at = [off for off, op, _, _ in _operations(info) if op == UWOP_SET_FPREG]
        if set_at and (prologue_offset is None or prologue_offset >= set_at[0]):
            frame = _register(regs, info.frame_register) - info.frame_offset
    for offset, op, op_info, extra in _operations(info):
        if prologue_offset is not None and offset > prologue_offset:
            continue  # not run yet
        if op == UWOP_PUSH_NONVOL:
            regs[REGISTERS[op_info]] = _u64(mem, regs["rsp"])
            regs["rsp"] += 8
        elif op == UWOP_ALLOC_SMALL:
            regs["rsp"] += op_info * 8 + 8
        elif op == UWOP_ALLOC_LARGE:
            regs["rsp"] += extra[0] * 8 if op_info == 0 else extra[0] | extra[1] << 16
        elif op == UWOP_SET_FPREG:
            regs["rsp"] = frame
        elif op == UWOP_SAVE_NONVOL:
            regs[REGISTERS[op_info]] = _u64(mem, frame + extra[0] * 8)
        elif op == UWOP_SAVE_NONVOL_FAR:
            regs[REGISTERS[op_info]] = _u64(mem, frame + (extra[0] | extra[1] << 16))
        elif op in (UWOP_SAVE_XMM128, UWOP_SAVE_XMM128_FAR):
            pass  # vector registers are not followed
        elif op == UWOP_PUSH_MACHFRAME:
            if op_info:
                regs["rsp"] += 8  # the error code
            regs["rip"] = _u64(mem, regs["rsp"])
            regs["rsp"] = _u64(mem, regs["rsp"] + 24)
            return True
    return False


def _epilogue(mem, pc, info, begin, end, base):
    """The steps of the epilogue that starts at `pc`, or None when the code
    at `pc` is not one: an optional `add rsp, n` or `lea rsp, [frame + n]`,
    then pops, then a return or a jump out of the function."""
    code = mem(pc, 64)
    if code is None:
        return None
    code = bytes(code)
    steps = []
    i = 0
    if code[i:i + 3] == b"\x48\x83\xC4":
        steps.append(("add", code[i + 3]))
        i += 4
    elif code[i:i + 3] == b"\x48\x81\xC4":
        steps.append(("add", struct.unpack_from("<I", code, i + 3)[0]))
        i += 7
    elif info.frame_register != 0 and len(code) > i + 3 and code[i] in (0x48, 0x49) and code[i + 1] == 0x8D:
        modrm = code[i + 2]
        mod, reg, rm = modrm >> 6, (modrm >> 3) & 7, modrm & 7
        if reg != 4 or rm == 4 or ((code[i] & 1) << 3 | rm) != info.frame_register:
            return None
        if mod == 1:
            steps.append(("lea", struct.unpack_from("<b", code, i + 3)[0]))
            i += 4
        elif mod == 2:
            steps.append(("lea", struct.unpack_from("<i", code, i + 3)[0]))
            i += 7
        else:
            return None
    while i < len(code):
        if 0x58 <= code[i] <= 0x5F:
            steps.append(("pop", code[i] - 0x58))
            i += 1
        elif code[i] == 0x41 and i + 1 < len(code) and 0x58 <= code[i + 1] <= 0x5F:
            steps.append(("pop", code[i + 1] - 0x58 + 8))
            i += 2
        else:
            break
    if i >= len(code):
        return None
    rest = code[i:]
    if rest[:1] in (b"\xC3", b"\xC2") or rest[:2] == b"\xF3\xC3" or rest[:2] == b"\xFF\x25":
        return steps
    target = None
    if rest[:1] == b"\xE9" and len(rest) >= 5:
        target = pc + i + 5 + struct.unpack_from("<i", rest, 1)[0]
    elif rest[:1] == b"\xEB" and len(rest) >= 2:
        target = pc + i + 2 + struct.unpack_from("<b", rest, 1)[0]
    if target is not None and not (base + begin <= target < base + end):
        return steps  # a tail call
    return None


def unwind(mem, table, registers):
    """The caller's registers for a frame stopped at registers["rip"] in the
    image whose function table is `table`."""
    regs = dict(registers)
    pc = regs["rip"]
    rva = pc - table.base
    function = table.lookup(rva)
    if function is None:
        # A leaf function: no table entry, no stack of its own.
        cfa = regs["rsp"] + 8
        regs["rip"] = _u64(mem, regs["rsp"])
        regs["rsp"] = cfa
        return Caller(regs, cfa, None)
    begin, end, info_rva = function
    info = UnwindInfo(mem, table.base + info_rva)
    in_prologue = rva - begin < info.prolog_size
    steps = None if in_prologue else _epilogue(mem, pc, info, begin, end, table.base)
    if steps is not None:
        for kind, value in steps:
            if kind == "add":
                regs["rsp"] += value
            elif kind == "lea":
                regs["rsp"] = _register(regs, info.frame_register) + value
            else:
                regs[REGISTERS[value]] = _u64(mem, regs["rsp"])
                regs["rsp"] += 8
        machine_frame = False
    else:
        machine_frame = _apply_codes(mem, info, regs, rva - begin if in_prologue else None)
        chain = info.chained
        hops = 0
        while chain is not None and not machine_frame:
            hops += 1
            if hops > MAX_CHAIN:
                raise UnwindError("unwind information chained more than %d times" % MAX_CHAIN)
            begin = chain[0]
            info = UnwindInfo(mem, table.base + chain[2])
            machine_frame = _apply_codes(mem, info, regs, None)
            chain = info.chained
    if not machine_frame:
        regs["rip"] = _u64(mem, regs["rsp"])
        regs["rsp"] += 8
    return Caller(regs, regs["rsp"], table.base + function[0])
