"""PE32, PE32+ and TE headers, read from target memory or from a file.

Nothing here trusts what it reads: every offset is bounded before use and a
malformed header gives an ImageError with the reason, never an exception of
another kind. The module does not import gdb, so tests run it on plain bytes.
"""

import struct

DOS_SIGNATURE = b"MZ"
PE_SIGNATURE = b"PE\0\0"
TE_SIGNATURE = b"VZ"

MAGIC_PE32 = 0x10B
MAGIC_PE32_PLUS = 0x20B

DIRECTORY_EXCEPTION = 3
DIRECTORY_DEBUG = 6
TE_DIRECTORY_DEBUG = 1
DEBUG_TYPE_CODEVIEW = 2

# Bounds for values read from headers: far above anything real, low enough
# that a damaged header cannot make a reader walk gigabytes.
MAX_HEADER_OFFSET = 0x10000
MAX_SECTIONS = 96
MAX_DEBUG_ENTRIES = 16
MAX_CODEVIEW_SIZE = 0x1000
MAX_NAME = 1024


class ImageError(Exception):
    """The bytes are not an image this module can read; str() says why."""


class Section:
    __slots__ = ("name", "virtual_address", "virtual_size", "raw_size", "raw_offset")

    def __init__(self, name, virtual_address, virtual_size, raw_size, raw_offset):
        self.name = name
        self.virtual_address = virtual_address
        self.virtual_size = virtual_size
        self.raw_size = raw_size
        self.raw_offset = raw_offset

    def contains(self, rva):
        return self.virtual_address <= rva < self.virtual_address + max(self.virtual_size, self.raw_size)


class CodeView:
    """The CodeView record: its signature, the bytes that identify the link
    (GUID and age, or signature and age) and the PDB name."""

    __slots__ = ("signature", "identity", "name")

    def __init__(self, signature, identity, name):
        self.signature = signature
        self.identity = identity
        self.name = name


class Image:
    """What a debugger needs of one image's headers.

    `base_delta` is what to add to an RVA of the original PE file to get the
    address in the image's own space: 0 for PE, StrippedSize - 40 taken away
    for TE (a TE image in memory starts at its TE header, which stands where
    the PE file had StrippedSize bytes of headers)."""

    def __init__(self):
        self.is_te = False
        self.machine = 0
        self.time_date_stamp = None  # None for TE: the format has none
        self.size_of_image = None
        self.entry_rva = 0
        self.checksum = None
        self.image_base = 0
        self.stripped_adjust = 0  # StrippedSize - 40 for TE, 0 for PE
        self.sections = []
        self.exception_directory = (0, 0)
        self.debug_directory = (0, 0)
        self.codeview = None

    def identity(self):
        """The fields a file must share with an image in memory to be its
        file. The in-memory ImageBase and the debug entry's address are left
        out: the loader rewrites both."""
        ident = (self.machine, self.entry_rva, self.time_date_stamp, self.size_of_image, self.checksum)
        if self.codeview is not None:
            ident += (self.codeview.signature, self.codeview.identity)
        return ident

    def find_section(self, rva):
        for section in self.sections:
            if section.contains(rva):
                return section
        return None


def _u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def _u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def _u64(data, offset):
    return struct.unpack_from("<Q", data, offset)[0]


def _read(reader, offset, size, what):
    data = reader(offset, size)
    if data is None or len(data) < size:
        raise ImageError("cannot read %s (%d bytes at offset 0x%x)" % (what, size, offset))
    return bytes(data[:size])


def _parse_sections(reader, table_offset, count):
    if count > MAX_SECTIONS:
        raise ImageError("%d sections is more than an image can have here" % count)
    raw = _read(reader, table_offset, 40 * count, "the section table")
    sections = []
    for i in range(count):
        entry = raw[40 * i:40 * (i + 1)]
        name = entry[:8].rstrip(b"\0").decode("latin-1")
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", entry, 8)
        sections.append(Section(name, virtual_address, virtual_size, raw_size, raw_offset))
    return sections


def parse_codeview(data):
    """The CodeView record in `data` (its first bytes), or None when the
    signature is not one of the three with a PDB name."""
    if len(data) < 4:
        return None
    signature = bytes(data[:4])
    name_offset = {b"RSDS": 24, b"NB10": 16, b"MTOC": 20}.get(signature)
    if name_offset is None or len(data) <= name_offset:
        return None
    identity = bytes(data[4:name_offset])
    name = bytes(data[name_offset:name_offset + MAX_NAME])
    end = name.find(b"\0")
    if end < 0:
        return None  # a name that never ends is not a name
    text = name[:end].decode("utf-8", errors="replace")
    return CodeView(signature.decode("ascii"), identity, text)


class _View:
    """How an RVA becomes a position for the reader: in memory an RVA is an
    offset from the base; in a file the section table maps it."""

    def __init__(self, reader, in_memory):
        self.reader = reader
        self.in_memory = in_memory

    def read_rva(self, image, rva, size, what):
        if self.in_memory:
            return _read(self.reader, rva - image.stripped_adjust, size, what)
        section = image.find_section(rva)
        if section is None:
            raise ImageError("%s at RVA 0x%x lies in no section" % (what, rva))
        offset = rva - section.virtual_address
        if offset + size > section.raw_size:
            raise ImageError("%s at RVA 0x%x is not in the file" % (what, rva))
        return _read(self.reader, section.raw_offset - image.stripped_adjust + offset, size, what)


def _parse_debug_directory(view, image, rva, size):
    if rva == 0 or size == 0:
        return None
    count = min(size // 28, MAX_DEBUG_ENTRIES)
    raw = view.read_rva(image, rva, 28 * count, "the debug directory")
    for i in range(count):
        entry_type, data_size, data_rva, data_offset = struct.unpack_from("<IIII", raw, 28 * i + 12)
        if entry_type != DEBUG_TYPE_CODEVIEW or data_size == 0:
            continue
        data_size = min(data_size, MAX_CODEVIEW_SIZE)
        if view.in_memory:
            if data_rva == 0:
                return None
            data = view.read_rva(image, data_rva, data_size, "the CodeView record")
        else:
            if data_offset == 0:
                return None
            data = _read(view.reader, data_offset - image.stripped_adjust, data_size, "the CodeView record")
        return parse_codeview(data)
    return None


def parse_image(reader, in_memory):
    """Reads the headers of an image through `reader(offset, size)`, which
    returns bytes or None. `in_memory` says whether offsets are RVAs of a
    placed image (True) or offsets in a file (False)."""
    view = _View(reader, in_memory)
    head = _read(reader, 0, 64, "the first 64 bytes")
    image = Image()
    if head[:2] == TE_SIGNATURE:
        return _parse_te(view, head)
    header_offset = 0
    if head[:2] == DOS_SIGNATURE:
        header_offset = _u32(head, 0x3C)
        if header_offset > MAX_HEADER_OFFSET:
            raise ImageError("the DOS header puts the PE header at 0x%x, too far out" % header_offset)
    header = _read(reader, header_offset, 24, "the PE file header")
    if header[:4] != PE_SIGNATURE:
        raise ImageError("no PE or TE signature")
    image.machine = _u16(header, 4)
    section_count = _u16(header, 6)
    image.time_date_stamp = _u32(header, 8)
    optional_size = _u16(header, 20)
    if optional_size < 2:
        raise ImageError("no optional header")
    optional = _read(reader, header_offset + 24, optional_size, "the optional header")
    magic = _u16(optional, 0)
    if magic == MAGIC_PE32_PLUS:
        fixed, directories_at, base_at, base_format = 112, 112, 24, "<Q"
    elif magic == MAGIC_PE32:
        fixed, directories_at, base_at, base_format = 96, 96, 28, "<I"
    else:
        raise ImageError("optional header magic 0x%x is neither PE32 nor PE32+" % magic)
    if optional_size < fixed:
        raise ImageError("the optional header is %d bytes, shorter than its fixed part" % optional_size)
    image.entry_rva = _u32(optional, 16)
    image.image_base = struct.unpack_from(base_format, optional, base_at)[0]
    image.size_of_image = _u32(optional, 56)
    image.checksum = _u32(optional, 64)
    directory_count = _u32(optional, fixed - 4)
    directory_count = min(directory_count, (optional_size - directories_at) // 8, 16)

    def directory(index):
        if index >= directory_count:
            return (0, 0)
        return struct.unpack_from("<II", optional, directories_at + 8 * index)

    image.exception_directory = directory(DIRECTORY_EXCEPTION)
    image.debug_directory = directory(DIRECTORY_DEBUG)
    image.sections = _parse_sections(reader, header_offset + 24 + optional_size, section_count)
    image.codeview = _parse_debug_directory(view, image, *image.debug_directory)
    return image


def _parse_te(view, head):
    image = Image()
    image.is_te = True
    image.machine = _u16(head, 2)
    section_count = head[4]
    stripped = _u16(head, 6)
    if stripped <= 40:
        raise ImageError("TE header strips %d bytes, not more than its own 40" % stripped)
    image.stripped_adjust = stripped - 40
    image.entry_rva = _u32(head, 8)
    image.image_base = _u64(head, 16)
    image.debug_directory = struct.unpack_from("<II", head, 32)
    image.sections = _parse_sections(view.reader, 40, section_count)
    # TE keeps no exception directory; the section that held it is still there.
    for section in image.sections:
        if section.name == ".pdata":
            image.exception_directory = (section.virtual_address, section.virtual_size)
    image.codeview = _parse_debug_directory(view, image, *image.debug_directory)
    return image


def file_reader(data):
    """A reader over the bytes of a file."""

    def read(offset, size):
        if offset < 0 or offset >= len(data):
            return None
        return data[offset:offset + size]

    return read


def parse_file(path, head_bytes=1 << 16):
    """The headers of the image file at `path`. Reads only the start of the
    file, then what the debug directory points at."""
    with open(path, "rb") as f:
        data = f.read(head_bytes)

        def read(offset, size):
            if offset < len(data) and offset + size <= len(data):
                return data[offset:offset + size]
            f.seek(offset)
            return f.read(size)

        return parse_image(read, in_memory=False)
