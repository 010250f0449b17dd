"""From the system table pointer page to the images the core has loaded.

A debugger finds the core's tables without symbols: the core leaves an
EFI_SYSTEM_TABLE_POINTER ("IBI SYST", the system table's address, a CRC-32)
at the start of a page on a 4 MiB boundary. The system table leads to the
configuration tables, one of which is the debug image information table,
whose entries lead to each image's loaded-image protocol and so to its base.

Target memory is read through `mem(address, size)`, which returns bytes or
None; everything read is checked before it is followed, and what cannot be
used is reported (TableError) or skipped with a reason, never trusted.
"""

import struct
import zlib

SYSTEM_TABLE_SIGNATURE = b"IBI SYST"
POINTER_ALIGNMENT = 0x400000
SYSTEM_TABLE_HEADER_SIZE = 120
DEBUG_IMAGE_INFO_TABLE_GUID = "49152E77-1ADA-4764-B7A2-7AFEFED95E8B"
HOB_LIST_GUID = "7739F24C-93D7-11D4-9A3A-0090273FC14D"

UPDATE_IN_PROGRESS = 0x1
TABLE_MODIFIED = 0x2
IMAGE_INFO_TYPE_NORMAL = 1
LOADED_IMAGE_REVISION = 0x1000

# Bounds on counts read from the target: far above what a core holds, low
# enough that garbage cannot keep a reader busy for long.
MAX_CONFIGURATION_TABLES = 4096
MAX_DEBUG_SLOTS = 1 << 16
MAX_PATH_NODES = 64
MAX_PATH_BYTES = 0x1000


class TableError(Exception):
    """A table could not be found or read; str() says which and why."""


def _read(mem, address, size, what):
    data = mem(address, size)
    if data is None or len(data) < size:
        raise TableError("cannot read %s at 0x%x" % (what, address))
    return bytes(data[:size])


def _u64(data, offset=0):
    return struct.unpack_from("<Q", data, offset)[0]


def _u32(data, offset=0):
    return struct.unpack_from("<I", data, offset)[0]


def guid_text(raw):
    d1, d2, d3 = struct.unpack_from("<IHH", raw, 0)
    tail = raw[8:16]
    return "%08X-%04X-%04X-%02X%02X-%s" % (d1, d2, d3, tail[0], tail[1], tail[2:].hex().upper())


def crc_with_field_zeroed(data, offset):
    """CRC-32 of `data` with its 4-byte CRC field at `offset` taken as 0, as
    the core computes table checksums."""
    return zlib.crc32(data[:offset] + b"\0\0\0\0" + data[offset + 4:]) & 0xFFFFFFFF


class SystemTable:
    def __init__(self, address, header_size, crc, table_count, table_address, boot_services):
        self.address = address
        self.header_size = header_size
        self.crc = crc
        self.table_count = table_count
        self.table_address = table_address
        self.boot_services = boot_services
        self.warnings = []


def read_system_table(mem, address):
    """The system table at `address`, checked: its signature, its header
    size, a plausible configuration table. A checksum that does not match is
    a warning, not a failure: the core rewrites the table (and then its
    checksum) whenever a configuration table is installed."""
    if address == 0 or address % 8 != 0:
        raise TableError("0x%x cannot be a system table's address" % address)
    raw = _read(mem, address, SYSTEM_TABLE_HEADER_SIZE, "the system table")
    if raw[:8] != SYSTEM_TABLE_SIGNATURE:
        raise TableError("no system table signature at 0x%x" % address)
    header_size = _u32(raw, 12)
    crc = _u32(raw, 16)
    if header_size < SYSTEM_TABLE_HEADER_SIZE or header_size > 0x1000:
        raise TableError("the system table at 0x%x says it is %d bytes long" % (address, header_size))
    count = _u64(raw, 104)
    tables = _u64(raw, 112)
    table = SystemTable(address, header_size, crc, count, tables, _u64(raw, 96))
    if count > MAX_CONFIGURATION_TABLES:
        raise TableError("the system table at 0x%x claims %d configuration tables" % (address, count))
    if count != 0 and tables == 0:
        raise TableError("the system table at 0x%x has %d configuration tables at address 0" % (address, count))
    if crc != 0:
        whole = _read(mem, address, header_size, "the system table")
        if crc_with_field_zeroed(whole, 16) != crc:
            table.warnings.append("the system table's checksum does not match (it may be being updated)")
    return table


class PointerPage:
    def __init__(self, address, system_table):
        self.address = address
        self.system_table = system_table


def check_pointer_page(mem, address):
    """The pointer page at `address` and the system table it leads to, or
    TableError saying why this is not one. A non-zero CRC must match: the
    page never changes once the core has written its checksum, so a
    mismatch means the page is stale or damaged."""
    raw = _read(mem, address, 24, "the pointer page")
    if raw[:8] != SYSTEM_TABLE_SIGNATURE:
        raise TableError("no signature at 0x%x" % address)
    system_table = _u64(raw, 8)
    crc = _u32(raw, 16)
    if crc != 0 and crc_with_field_zeroed(raw, 16) != crc:
        raise TableError("the pointer page at 0x%x has a checksum that does not match" % address)
    if system_table == address:
        # The system table's own header begins with the same signature.
        raise TableError("0x%x is a system table, not a pointer page" % address)
    return PointerPage(address, read_system_table(mem, system_table))


def find_pointer_page(mem, limit, start=0, hint=None):
    """Scans the 4 MiB boundaries below `limit` for the pointer page, the
    way a debugger is meant to find the core. `hint` (an address found
    before) is tried first. Returns the first page whose chain checks out;
    TableError lists why the candidates seen were refused."""
    refused = []
    if hint is not None:
        try:
            return check_pointer_page(mem, hint)
        except TableError as error:
            refused.append(str(error))
    address = (start + POINTER_ALIGNMENT - 1) // POINTER_ALIGNMENT * POINTER_ALIGNMENT
    while address < limit:
        head = mem(address, 8)
        if head is not None and bytes(head[:8]) == SYSTEM_TABLE_SIGNATURE and address != hint:
            try:
                return check_pointer_page(mem, address)
            except TableError as error:
                refused.append(str(error))
        address += POINTER_ALIGNMENT
    reason = "no system table pointer page on a 4 MiB boundary below 0x%x" % limit
    if refused:
        reason += " (refused: %s)" % "; ".join(refused)
    raise TableError(reason)


def configuration_tables(mem, system_table):
    """(GUID text, table address) for every configuration table."""
    if system_table.table_count == 0:
        return []
    raw = _read(mem, system_table.table_address, 24 * system_table.table_count, "the configuration table")
    return [(guid_text(raw[24 * i:24 * i + 16]), _u64(raw, 24 * i + 16)) for i in range(system_table.table_count)]


def find_configuration_table(mem, system_table, guid):
    for name, address in configuration_tables(mem, system_table):
        if name == guid:
            return address
    return None


class DebugImage:
    """One entry of the debug image information table and what its
    loaded-image protocol says."""

    def __init__(self, slot, loaded_image, handle, base, size, file_path):
        self.slot = slot
        self.loaded_image = loaded_image
        self.handle = handle
        self.base = base
        self.size = size
        self.file_path = file_path  # list of (type, subtype, data) nodes, [] when none

    def file_name(self):
        """The last file-path node's name, or None."""
        names = [data for kind, subtype, data in self.file_path if (kind, subtype) == (4, 4)]
        if not names:
            return None
        text = names[-1].decode("utf-16-le", errors="replace").split("\0", 1)[0]
        return text.replace("\\", "/").rsplit("/", 1)[-1] or None

    def volume_file(self):
        """The GUID of the firmware-volume file the image came from, or None."""
        for kind, subtype, data in self.file_path:
            if (kind, subtype) == (4, 6) and len(data) >= 16:
                return guid_text(data[:16])
        return None


class DebugImageTable:
    def __init__(self, address, update_status, table_size, slots):
        self.address = address
        self.update_status = update_status
        self.table_size = table_size
        self.slots = slots
        self.images = []
        self.skipped = []  # (slot, reason)


def read_device_path(mem, address):
    """The nodes of the device path at `address`, up to its end node;
    stops (keeping what it read) at a node that cannot be right."""
    nodes = []
    total = 0
    while address != 0 and len(nodes) < MAX_PATH_NODES:
        head = mem(address, 4)
        if head is None or len(head) < 4:
            break
        kind, subtype, length = struct.unpack("<BBH", bytes(head[:4]))
        if kind == 0x7F and subtype == 0xFF:
            break
        total += length
        if length < 4 or total > MAX_PATH_BYTES:
            break
        data = mem(address + 4, length - 4) if length > 4 else b""
        if data is None:
            break
        nodes.append((kind, subtype, bytes(data)))
        address += length
    return nodes


def read_debug_image_table(mem, address, system_table=None, known=None):
    """The debug image information table whose header is at `address`. An
    entry that does not hold together (wrong type, a loaded-image protocol
    that cannot be read or names another system table) is skipped with the
    reason. `known` (a dict the caller keeps from one read to the next) maps
    an entry's address to its bytes and what was read behind them: an entry
    whose bytes are unchanged is not followed again."""
    raw = _read(mem, address, 16, "the debug image information table header")
    update_status = _u32(raw, 0)
    table_size = _u32(raw, 4)
    slots = _u64(raw, 8)
    table = DebugImageTable(address, update_status, table_size, slots)
    if table_size == 0:
        return table
    if slots == 0:
        raise TableError("the debug image information table counts %d entries but has no slots" % table_size)
    if table_size > MAX_DEBUG_SLOTS:
        raise TableError("the debug image information table counts %d entries" % table_size)
    # Used slots are scattered among free (null) ones; the walk ends when it
    # has seen as many used slots as the header counts.
    found = 0
    index = 0
    chunk = 512
    while found < table_size and index < MAX_DEBUG_SLOTS:
        data = mem(slots + 8 * index, 8 * chunk)
        if data is None:
            raise TableError("cannot read the debug image slots at 0x%x" % (slots + 8 * index))
        for i in range(len(data) // 8):
            entry = _u64(data, 8 * i)
            if entry == 0:
                continue
            found += 1
            image = _read_entry(mem, index + i, entry, system_table, table.skipped, known)
            if image is not None:
                table.images.append(image)
            if found == table_size:
                break
        index += chunk
    return table


def _read_entry(mem, slot, entry, system_table, skipped, known):
    raw = mem(entry, 24)
    if raw is None or len(raw) < 24:
        skipped.append((slot, "cannot read the entry at 0x%x" % entry))
        return None
    raw = bytes(raw)
    if known is not None and entry in known and known[entry][0] == raw:
        image = known[entry][1]
        image.slot = slot
        return image
    image = _follow_entry(mem, slot, entry, raw, system_table, skipped)
    if known is not None and image is not None:
        known[entry] = (raw, image)
    return image


def _follow_entry(mem, slot, entry, raw, system_table, skipped):
    if _u32(raw, 0) != IMAGE_INFO_TYPE_NORMAL:
        skipped.append((slot, "entry type %d is not a normal image" % _u32(raw, 0)))
        return None
    loaded_image, handle = _u64(raw, 8), _u64(raw, 16)
    info = mem(loaded_image, 96) if loaded_image != 0 else None
    if info is None or len(info) < 96:
        skipped.append((slot, "cannot read its loaded-image protocol at 0x%x" % loaded_image))
        return None
    info = bytes(info)
    if system_table is not None and _u64(info, 16) != system_table.address:
        skipped.append((slot, "its loaded-image protocol at 0x%x names another system table" % loaded_image))
        return None
    base, size = _u64(info, 64), _u64(info, 72)
    if base == 0 or size == 0:
        skipped.append((slot, "its loaded-image protocol gives no image (base 0x%x, size 0x%x)" % (base, size)))
        return None
    return DebugImage(slot, loaded_image, handle, base, size, read_device_path(mem, _u64(info, 32)))


def find_debug_images(mem, limit, hint=None, known=None):
    """Pointer page, system table, debug image information table: the
    whole way from the 4 MiB scan to the list of images."""
    page = find_pointer_page(mem, limit, hint=hint)
    header = find_configuration_table(mem, page.system_table, DEBUG_IMAGE_INFO_TABLE_GUID)
    if header is None:
        raise TableError("the system table at 0x%x has no debug image information table" % page.system_table.address)
    return page, read_debug_image_table(mem, header, page.system_table, known)
