"""The GDB face of the extension: commands, settings, the breakpoints where
the core updates its debug image information table, and the unwinder for
frames of PE images.

    dxe-symbols [--auto] [--quiet]   load the symbols of every image the core lists
    dxe-images                       list those images and where their symbols came from
    set dxe-search-path DIR[:DIR]    folders (and their subfolders) searched for image files
    set dxe-scan-limit ADDRESS       the 4 MiB scan for the pointer page stops here
"""

import os

import gdb
import gdb.unwinder

from . import pe
from . import symbols
from . import tables
from . import unwind

PREFIX = "dxe-symbols: "
# The core's routines that change the debug image information table; the
# symbols are reloaded where they return, once the change is complete.
TABLE_UPDATERS = ("AddDebugImageInfo", "RemoveDebugImageInfo")
# Where an earlier phase hands over to the core, and the register that holds
# the core's entry point there: the QEMU stage's StageJumpToCore(entry, ...).
# Before the core has a table, this is where its own symbols are found.
HAND_OVERS = (("StageJumpToCore", "rdi"),)
# How far below its entry point the core's headers are looked for.
MAX_CORE_SIZE = 64 << 20
DEFAULT_SCAN_LIMIT = 0x1000000000
MAX_FUNCTION_INSTRUCTIONS = 20000
# The bytes at an image's base that tell whether its headers are the ones
# read before (the DOS, PE and section headers of any image of this tree).
HEADER_PROBE = 1024


def read_target(address, size):
    """Target memory, or None where it cannot be read."""
    if address < 0 or size < 0 or address + size > 1 << 64:
        return None
    try:
        return gdb.selected_inferior().read_memory(address, size).tobytes()
    except (gdb.MemoryError, gdb.error, OverflowError, ValueError):
        return None


def image_reader(base):
    return lambda offset, size: read_target(base + offset, size)


def target_is_live():
    try:
        return gdb.selected_thread() is not None
    except gdb.error:
        return False


class SearchPathParameter(gdb.Parameter):
    """Folders searched (with their subfolders) for the files of loaded
    images, separated by ':'. An image's CodeView (PDB) name is tried as it
    stands first."""

    set_doc = "Set the folders searched for image files."
    show_doc = "Show the folders searched for image files."

    def __init__(self, session):
        super().__init__("dxe-search-path", gdb.COMMAND_FILES, gdb.PARAM_STRING)
        self.value = ""
        self.session = session

    def get_set_string(self):
        self.session.search = symbols.SearchPath(self.folders())
        return ""

    def get_show_string(self, value):
        return "Folders searched for image files: %s" % (value or "(none)")

    def folders(self):
        return [os.path.expanduser(f) for f in (self.value or "").split(":") if f]


class ScanLimitParameter(gdb.Parameter):
    """The scan for the system table pointer page looks at the 4 MiB
    boundaries below this address."""

    set_doc = "Set the address where the scan for the system table pointer page stops."
    show_doc = "Show the address where the scan for the system table pointer page stops."

    def __init__(self):
        super().__init__("dxe-scan-limit", gdb.COMMAND_DATA, gdb.PARAM_STRING)
        self.value = "0x%x" % DEFAULT_SCAN_LIMIT

    def get_set_string(self):
        try:
            if int(self.value, 0) <= 0:
                raise ValueError
        except ValueError:
            bad, self.value = self.value, "0x%x" % DEFAULT_SCAN_LIMIT
            raise gdb.GdbError("dxe-scan-limit takes an address, not '%s'" % bad)
        return ""

    def limit(self):
        return int(self.value, 0)


class KnownImage:
    """An image the core lists, as read from memory: its headers (or why
    they could not be read), where its symbols came from, and its function
    table for the unwinder."""

    def __init__(self, entry, headers, reason):
        self.entry = entry
        self.base = entry.base
        self.size = entry.size
        self.headers = headers
        self.reason = reason
        self.symbol_file = None
        self._functions = None
        self._functions_read = False

    def key(self):
        return (self.base, self.headers.identity() if self.headers is not None else None)

    def name(self):
        if self.headers is not None and self.headers.codeview is not None and self.headers.codeview.name:
            return self.headers.codeview.name.replace("\\", "/").rsplit("/", 1)[-1]
        return self.entry.file_name() or self.entry.volume_file() or "image"

    def names(self):
        names = []
        if self.headers is not None and self.headers.codeview is not None and self.headers.codeview.name:
            names.append(self.headers.codeview.name)
        if self.entry.file_name():
            names.append(self.entry.file_name())
        return names

    def pe_base(self):
        """Where the image's RVAs start: the base, less the TE adjustment."""
        return self.base - (self.headers.stripped_adjust if self.headers is not None else 0)

    def function_table(self):
        if not self._functions_read:
            self._functions_read = True
            if self.headers is not None and self.headers.exception_directory[1] != 0:
                rva, size = self.headers.exception_directory
                try:
                    # RVAs count from the PE base, which a TE image lies above.
                    extent = self.headers.size_of_image or self.size + self.headers.stripped_adjust
                    self._functions = unwind.FunctionTable(read_target, self.pe_base(), rva, size, extent)
                except unwind.UnwindError:
                    self._functions = None
        return self._functions


class SymbolFile:
    def __init__(self, path, offset, address):
        self.path = path
        self.offset = offset
        self.address = address  # inside its first section, for remove-symbol-file -a


class Session:
    def __init__(self):
        self.search_parameter = SearchPathParameter(self)
        self.limit_parameter = ScanLimitParameter()
        self.search = symbols.SearchPath([])
        self.pointer_hint = None
        self.images = []  # KnownImage, sorted by base
        self.loaded = {}  # KnownImage.key() -> SymbolFile
        self.reported = set()  # keys whose failure was already said
        self.auto = False
        # What the last reads found, so that a read of the table after one
        # change follows only what changed: entries by address, headers by
        # image base (each with the bytes they were read from).
        self.known_entries = {}
        self.known_headers = {}
        self.update_breakpoints = []
        self.hand_over_breakpoints = []

    # --- Symbols -----------------------------------------------------------------

    def sync(self, quiet):
        """Reads the table and makes the loaded symbol files match it.
        Returns the number of symbol files added or removed."""
        if not target_is_live():
            if not quiet:
                print(PREFIX + "no program is running")
            return 0
        try:
            page, table = tables.find_debug_images(read_target, self.limit_parameter.limit(), self.pointer_hint,
                                                   self.known_entries)
        except tables.TableError as error:
            if not quiet:
                print(PREFIX + str(error))
            return 0
        self.pointer_hint = page.address
        if not quiet:
            print(PREFIX + "system table pointer page at 0x%x, system table at 0x%x, %d images listed%s" % (
                page.address, page.system_table.address, table.table_size,
                " (the table was being updated)" if table.update_status & tables.UPDATE_IN_PROGRESS else ""))
            for warning in page.system_table.warnings:
                print(PREFIX + warning)
            for slot, reason in table.skipped:
                print(PREFIX + "slot %d skipped: %s" % (slot, reason))
        images = []
        for entry in table.images:
            headers, reason = self._headers_at(entry.base)
            images.append(KnownImage(entry, headers, reason))
        images.sort(key=lambda i: i.base)
        changes = self._remove_gone(images, quiet)
        for image in images:
            changes += self._load(image, quiet)
        self.images = images
        if changes:
            gdb.invalidate_cached_frames()
        if self.auto:
            self.arm_update_breakpoints()
        return changes

    def _headers_at(self, base):
        """The headers of the image at `base`: read again only when the
        first bytes there changed."""
        first = read_target(base, HEADER_PROBE)
        known = self.known_headers.get(base)
        if first is not None and known is not None and known[0] == first:
            return known[1], known[2]
        try:
            headers, reason = pe.parse_image(image_reader(base), in_memory=True), None
        except pe.ImageError as error:
            headers, reason = None, str(error)
        if first is not None:
            self.known_headers[base] = (first, headers, reason)
        return headers, reason

    def _remove_gone(self, images, quiet):
        keys = {image.key() for image in images}
        changes = 0
        for key, loaded in list(self.loaded.items()):
            if key in keys:
                continue
            self._remove(loaded)
            del self.loaded[key]
            changes += 1
            if not quiet or self.auto:
                print(PREFIX + "removed %s (no longer at 0x%x)" % (os.path.basename(loaded.path), key[0]))
        return changes

    def _remove(self, loaded):
        try:
            gdb.execute("remove-symbol-file -a 0x%x" % loaded.address, to_string=True)
        except gdb.error:
            pass  # already gone with the program

    def _load(self, image, quiet):
        key = image.key()
        if key in self.loaded:
            image.symbol_file = self.loaded[key]
            if not quiet:
                print(PREFIX + "%s at 0x%x: %s" % (image.name(), image.base, image.symbol_file.path))
            return 0
        if image.headers is None:
            self._say_once(key, quiet, "%s at 0x%x: no image header there (%s); an image placed by the program "
                           "itself, such as the core in dxehost, has its symbols in the program"
                           % (image.name(), image.base, image.reason))
            return 0
        path, reason = self.search.find(image.headers, image.names())
        if path is None:
            self._say_once(key, quiet, "%s at 0x%x: %s" % (image.name(), image.base, reason))
            return 0
        file_headers, _ = self.search.headers(path)
        offset = image.pe_base() - file_headers.image_base
        first = min((s.virtual_address for s in file_headers.sections if s.raw_size or s.virtual_size), default=0)
        try:
            output = gdb.execute("add-symbol-file %s -o 0x%x" % (gdb_quote(path), offset), to_string=True)
        except gdb.error as error:
            self._say_once(key, quiet, "%s at 0x%x: gdb could not read %s: %s" % (image.name(), image.base, path, error))
            return 0
        loaded = SymbolFile(path, offset, image.pe_base() + first)
        self.loaded[key] = loaded
        image.symbol_file = loaded
        said = output.lower()
        empty = "no debugging symbols" in said or "does not provide any symbols" in said
        note = " (it has no debug information)" if empty else ""
        if not quiet or self.auto:
            print(PREFIX + "%s at 0x%x: %s%s" % (image.name(), image.base, path, note))
        return 1

    def _say_once(self, key, quiet, text):
        if not quiet:
            print(PREFIX + text)
        elif self.auto and key not in self.reported:
            print(PREFIX + text)
        self.reported.add(key)

    def forget_program(self):
        """The program is gone: its images and their symbols with it."""
        for loaded in self.loaded.values():
            self._remove(loaded)
        self.loaded = {}
        self.images = []
        self.reported = set()
        self.pointer_hint = None
        self.known_entries = {}
        self.known_headers = {}

    def image_at(self, pc):
        for image in self.images:
            if image.base <= pc < image.base + image.size:
                return image
        return None

    # --- Breakpoints where the table changes ----------------------------------------

    def arm_hand_over_breakpoints(self):
        """Sets a breakpoint where an earlier phase whose symbols are known
        enters the core. True when one is set."""
        if not self.hand_over_breakpoints:
            for name, register in HAND_OVERS:
                try:
                    gdb.parse_and_eval("(char*)&%s" % name)
                except gdb.error:
                    continue
                self.hand_over_breakpoints.append(HandOverBreakpoint(name, register, self))
        return bool(self.hand_over_breakpoints)

    def load_core_at_entry(self, entry):
        """At the hand-over: the core's image is the one whose headers lie on
        a page below its entry point and name that entry point."""
        page = entry & ~0xFFF
        while page >= 0 and entry - page < MAX_CORE_SIZE:
            head = read_target(page, 2)
            if head == pe.DOS_SIGNATURE:
                try:
                    headers = pe.parse_image(image_reader(page), in_memory=True)
                except pe.ImageError:
                    headers = None
                if headers is not None and page + headers.entry_rva == entry:
                    core = tables.DebugImage(None, 0, 0, page, headers.size_of_image or 0x1000, [])
                    image = KnownImage(core, headers, None)
                    self.images = sorted(self.images + [image], key=lambda i: i.base)
                    if self._load(image, quiet=False):
                        gdb.invalidate_cached_frames()
                    self.arm_update_breakpoints()
                    return
            page -= 0x1000
        print(PREFIX + "no image header below the core's entry point 0x%x" % entry)

    def arm_update_breakpoints(self):
        """Sets a breakpoint at every return of the routines that change the
        table, once their symbols are known. True when they are set."""
        if self.update_breakpoints:
            return True
        specs = []
        for name in TABLE_UPDATERS:
            exits = function_exits(name)
            if not exits:
                return False
            specs.extend("*(char*)&%s + %d" % (name, offset) for offset in exits)
        for spec in specs:
            self.update_breakpoints.append(TableUpdateBreakpoint(spec, self))
        return True


def gdb_quote(path):
    if any(c in path for c in " \t'\"\\"):
        return '"%s"' % path.replace("\\", "\\\\").replace('"', '\\"')
    return path


def outermost_function_block(pc):
    """The block of the function that holds `pc`, not of a function inlined
    into it."""
    block = gdb.block_for_pc(pc)
    while block is not None and block.superblock is not None and not block.superblock.is_static:
        block = block.superblock
    return block if block is not None and block.function is not None else None


def function_exits(name):
    """Offsets from the start of function `name` of its returns and of its
    jumps out of itself (tail calls), or None while it is unknown."""
    try:
        start = int(gdb.parse_and_eval("(char*)&%s" % name))
    except gdb.error:
        return None
    block = outermost_function_block(start)
    if block is None:
        return None
    arch = gdb.selected_inferior().architecture()
    exits = []
    # A function in parts (a cold part placed apart) has a block spanning
    # other functions: only its own instructions count.
    for instruction in arch.disassemble(block.start, block.end - 1, MAX_FUNCTION_INSTRUCTIONS):
        here = outermost_function_block(instruction["addr"])
        if here is None or here.start != block.start:
            continue
        words = instruction["asm"].split()
        if not words:
            continue
        mnemonic = words[1] if words[0] in ("rep", "repz", "bnd") and len(words) > 1 else words[0]
        if mnemonic.startswith("ret"):
            exits.append(instruction["addr"] - start)
        elif mnemonic.startswith("jmp") and len(words) > 1:
            target = words[1]
            if target.startswith("*"):
                exits.append(instruction["addr"] - start)
            else:
                try:
                    address = int(target, 16)
                except ValueError:
                    continue
                if not block.start <= address < block.end:
                    exits.append(instruction["addr"] - start)
    return exits or None


class TableUpdateBreakpoint(gdb.Breakpoint):
    """Where a table update returns: the symbols are brought up to date and
    the program goes on, so that a user's `next` or `continue` is not
    disturbed."""

    def __init__(self, spec, session):
        super().__init__(spec, internal=True)
        self.session = session

    def stop(self):
        try:
            self.session.sync(quiet=True)
        except Exception as error:  # never stop the program for the extension's own failure
            print(PREFIX + "could not read the table: %s" % error)
        return False


class FrameId:
    """A frame's identity as GDB 13 takes it: an object whose `sp` and `pc`
    are gdb.Value objects."""

    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class HandOverBreakpoint(gdb.Breakpoint):
    """Where an earlier phase jumps to the core: the core's symbols are
    loaded from its image there, and the program goes on."""

    def __init__(self, name, register, session):
        super().__init__("*%s" % name, internal=True)
        self.register = register
        self.session = session

    def stop(self):
        try:
            entry = int(gdb.selected_frame().read_register(self.register)) & 0xFFFFFFFFFFFFFFFF
            self.session.load_core_at_entry(entry)
        except Exception as error:  # never stop the program for the extension's own failure
            print(PREFIX + "could not load the core's symbols: %s" % error)
        return False


class PeUnwinder(gdb.unwinder.Unwinder):
    """Unwinds frames in the images the core lists from their exception
    directories (present in the debug configuration's images)."""

    REGISTERS = ("rip", "rsp") + unwind.NONVOLATILE

    def __init__(self, session):
        super().__init__("dxe-pe-x64")
        self.session = session

    def __call__(self, pending_frame):
        try:
            return self._unwind(pending_frame)
        except (unwind.UnwindError, gdb.error, ValueError, OverflowError):
            return None  # GDB's own unwinders get the frame

    def _unwind(self, pending_frame):
        pc = int(pending_frame.read_register("rip")) & 0xFFFFFFFFFFFFFFFF
        image = self.session.image_at(pc)
        if image is None:
            return None
        table = image.function_table()
        if table is None:
            return None
        # An outer frame knows only what the frame inside it saved: rip, rsp
        # and the registers a callee keeps.
        values = {name: pending_frame.read_register(name) for name in self.REGISTERS}
        registers = {name: int(value) & 0xFFFFFFFFFFFFFFFF for name, value in values.items()}
        caller = unwind.unwind(read_target, table, registers)
        start = caller.function_start
        if start is None:
            block = outermost_function_block(pc)
            start = block.start if block is not None else pc
        info = pending_frame.create_unwind_info(
            FrameId(gdb.Value(caller.cfa).cast(values["rsp"].type), gdb.Value(start).cast(values["rip"].type)))
        for name in self.REGISTERS:
            value = caller.registers[name]
            info.add_saved_register(name, gdb.Value(value).cast(values[name].type))
        return info


class SymbolsCommand(gdb.Command):
    """Load the symbols of every image the DXE core lists.

Usage: dxe-symbols [--auto] [--quiet]

Finds the system table pointer page on a 4 MiB boundary, follows it to the
debug image information table and loads, for each image listed, the file
named by its CodeView (PDB) name or file path, found as it stands or in
dxe-search-path, at the image's base. Symbols of images that are gone are
removed. Run it again after more images load, or give --auto: then the
symbols are brought up to date each time the core changes the table."""

    def __init__(self, session):
        super().__init__("dxe-symbols", gdb.COMMAND_FILES)
        self.session = session

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        unknown = [w for w in words if w not in ("--auto", "--quiet")]
        if unknown:
            raise gdb.GdbError("dxe-symbols: unknown argument '%s' (usage: dxe-symbols [--auto] [--quiet])" % unknown[0])
        self.session.search.forget()
        quiet = "--quiet" in words
        if "--auto" in words:
            self.session.auto = True
            if self.session.arm_update_breakpoints():
                print(PREFIX + "symbols follow the debug image information table from now on")
            elif self.session.arm_hand_over_breakpoints():
                print(PREFIX + "the core's symbols load where the earlier phase enters it; the images' follow")
                quiet = True  # the core has not made its table yet
            else:
                print(PREFIX + "the core's symbols are not known yet; the breakpoints follow once they are")
            # Before the program runs there is nothing to read yet.
            quiet = quiet or not target_is_live()
        self.session.sync(quiet=quiet)


class ImagesCommand(gdb.Command):
    """List the images the DXE core lists in its debug image information table."""

    def __init__(self, session):
        super().__init__("dxe-images", gdb.COMMAND_STATUS)
        self.session = session

    def invoke(self, argument, from_tty):
        if argument.strip():
            raise gdb.GdbError("dxe-images takes no arguments")
        self.session.sync(quiet=True)
        if not self.session.images:
            print("No images (dxe-symbols says why).")
            return
        print("%-18s %-10s %-28s %s" % ("Base", "Size", "Name", "Symbols"))
        for image in self.session.images:
            where = image.symbol_file.path if image.symbol_file is not None else "-"
            print("0x%016x 0x%-8x %-28s %s" % (image.base, image.size, image.name(), where))


_session = None


def register():
    """Makes the commands, settings and the unwinder, once: sourcing the
    extension again keeps the session it has."""
    global _session
    if _session is not None:
        return _session
    session = _session = Session()
    SymbolsCommand(session)
    ImagesCommand(session)
    gdb.unwinder.register_unwinder(None, PeUnwinder(session), replace=True)
    gdb.events.exited.connect(lambda event: session.forget_program())
    return session
