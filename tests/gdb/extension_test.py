#!/usr/bin/env python3
"""The GDB extension's logic without GDB: finding the pointer page and the
tables behind it, reading image headers, matching files, and unwinding
frames, over a fake target memory. Images built by the build come in
through the environment (see tests/gdb/CMakeLists.txt)."""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.environ.get("DXE_GDB_EXTENSION_DIR", os.path.join(os.path.dirname(__file__), "../../tools/gdb")))

from dxegdb import pe, symbols, tables, unwind  # noqa: E402

SAMPLE_DEBUG = os.environ.get("DXE_GDB_SAMPLE_DEBUG")
SAMPLE_RELEASE = os.environ.get("DXE_GDB_SAMPLE_RELEASE")
FAILING_DEBUG = os.environ.get("DXE_GDB_FAILING_DEBUG")
PE2TE = os.environ.get("DXE_PE2TE")
MiB = 1 << 20


class Memory:
    """Sparse target memory: regions of bytes; a read that leaves a region
    fails, as a read of unmapped memory does. Counts the reads."""

    def __init__(self):
        self.regions = {}
        self.reads = 0

    def map(self, base, data):
        self.regions[base] = bytearray(data)

    def write(self, address, data):
        for base, region in self.regions.items():
            if base <= address and address + len(data) <= base + len(region):
                region[address - base:address - base + len(data)] = data
                return
        raise AssertionError("write at 0x%x is in no region" % address)

    def __call__(self, address, size):
        self.reads += 1
        for base, region in self.regions.items():
            if base <= address and address + size <= base + len(region):
                return bytes(region[address - base:address - base + size])
        return None


def guid_bytes(text):
    d1, d2, d3, d4, d5 = text.split("-")
    return struct.pack("<IHH", int(d1, 16), int(d2, 16), int(d3, 16)) + bytes.fromhex(d4 + d5)


def with_crc(data, offset):
    data = bytearray(data)
    data[offset:offset + 4] = b"\0\0\0\0"
    data[offset:offset + 4] = struct.pack("<I", zlib.crc32(bytes(data)) & 0xFFFFFFFF)
    return bytes(data)


class Machine:
    """A target as the core leaves it: a system table, its configuration
    tables, the debug image information table and loaded-image protocols,
    all in one region, and a pointer page on a 4 MiB boundary."""

    def __init__(self, page=8 * MiB, memory_size=16 * MiB):
        self.memory = Memory()
        self.memory.map(0, bytes(memory_size))
        self.page = page
        self.next = 0x100000
        self.system_table = self.allocate(120)
        self.images = []

    def allocate(self, size):
        address = self.next
        self.next += (size + 15) // 16 * 16
        return address

    def write(self, address, data):
        self.memory.write(address, data)

    def add_image(self, base, size, file_path=b"", system_table=None):
        info = self.allocate(96)
        path = 0
        if file_path:
            path = self.allocate(len(file_path) + 4)
            self.write(path, file_path + b"\x7f\xff\x04\x00")
        loaded = struct.pack("<I4xQQQQQI4xQQQII8x", 0x1000, 0, system_table or self.system_table, 0, path, 0, 0, 0,
                             base, size, 3, 4)
        self.write(info, loaded)
        entry = self.allocate(24)
        self.write(entry, struct.pack("<I4xQQ", 1, info, 0x1234 + len(self.images)))
        self.images.append(entry)
        return entry

    def finish(self, slots=None, table_size=None, crc=True, page_crc=None):
        slots = self.images if slots is None else slots
        array = self.allocate(8 * 512)
        self.write(array, b"".join(struct.pack("<Q", s) for s in slots))
        header = self.allocate(16)
        self.write(header, struct.pack("<IIQ", 2, len([s for s in slots if s]) if table_size is None else table_size,
                                       array))
        configuration = self.allocate(24 * 2)
        self.write(configuration, guid_bytes(tables.HOB_LIST_GUID) + struct.pack("<Q", 0x1000) +
                   guid_bytes(tables.DEBUG_IMAGE_INFO_TABLE_GUID) + struct.pack("<Q", header))
        st = bytearray(120)
        st[0:8] = b"IBI SYST"
        struct.pack_into("<IIII", st, 8, 0x20046, 120, 0, 0)
        struct.pack_into("<QQ", st, 104, 2, configuration)
        self.write(self.system_table, with_crc(st, 16) if crc else bytes(st))
        page = b"IBI SYST" + struct.pack("<QII", self.system_table, 0, 0)
        if page_crc is None:
            page = with_crc(page, 16)
        else:
            page = page[:16] + struct.pack("<I", page_crc) + page[20:]
        self.write(self.page, page)
        return header


class PointerPageTest(unittest.TestCase):
    def test_the_page_is_found_past_pages_that_only_look_like_one(self):
        machine = Machine(page=12 * MiB)
        machine.finish()
        # Three boundaries below it hold the signature: a stale page whose
        # checksum is wrong, one whose system table cannot be read, and one
        # that leads to memory without a system table.
        machine.write(0, b"IBI SYST" + struct.pack("<QII", machine.system_table, 0x1234, 0))
        machine.write(4 * MiB, with_crc(b"IBI SYST" + struct.pack("<QII", 0x7FFF0000, 0, 0), 16))
        machine.write(8 * MiB, with_crc(b"IBI SYST" + struct.pack("<QII", 0x200000, 0, 0), 16))
        page = tables.find_pointer_page(machine.memory, 16 * MiB)
        self.assertEqual(page.address, 12 * MiB)
        self.assertEqual(page.system_table.address, machine.system_table)

    def test_a_page_without_checksum_yet_is_taken(self):
        machine = Machine()
        machine.finish(page_crc=0)
        self.assertEqual(tables.find_pointer_page(machine.memory, 16 * MiB).address, 8 * MiB)

    def test_the_signature_off_a_boundary_is_not_seen(self):
        machine = Machine(page=8 * MiB + 4096)
        machine.finish()
        with self.assertRaisesRegex(tables.TableError, "no system table pointer page on a 4 MiB boundary below 0x1000000"):
            tables.find_pointer_page(machine.memory, 16 * MiB)

    def test_the_scan_stops_at_the_limit(self):
        machine = Machine(page=12 * MiB)
        machine.finish()
        with self.assertRaisesRegex(tables.TableError, "below 0xc00000"):
            tables.find_pointer_page(machine.memory, 12 * MiB)

    def test_a_known_page_is_checked_without_a_scan(self):
        machine = Machine(page=12 * MiB)
        machine.finish()
        machine.memory.reads = 0
        self.assertEqual(tables.find_pointer_page(machine.memory, 1 << 36, hint=12 * MiB).address, 12 * MiB)
        self.assertLess(machine.memory.reads, 10)

    def test_the_reasons_for_refused_candidates_are_given(self):
        machine = Machine()
        machine.finish(page_crc=0xDEADBEEF)
        with self.assertRaisesRegex(tables.TableError, "refused: the pointer page at 0x800000 has a checksum"):
            tables.find_pointer_page(machine.memory, 16 * MiB)


class SystemTableTest(unittest.TestCase):
    def system_table(self, **fields):
        machine = Machine()
        machine.finish()
        raw = bytearray(machine.memory(machine.system_table, 120))
        for offset, value in fields.values():
            struct.pack_into("<Q" if offset >= 96 else "<I", raw, offset, value)
        machine.write(machine.system_table, bytes(raw))
        return machine

    def test_values_that_cannot_be_right_are_refused(self):
        cases = [
            ("header size", {"size": (12, 0x10000)}, "says it is 65536 bytes long"),
            ("short header", {"size": (12, 24)}, "says it is 24 bytes long"),
            ("table count", {"count": (104, 5000)}, "claims 5000 configuration tables"),
            ("tables at 0", {"tables": (112, 0)}, "configuration tables at address 0"),
        ]
        for name, fields, reason in cases:
            with self.subTest(name):
                machine = self.system_table(**fields)
                with self.assertRaisesRegex(tables.TableError, reason):
                    tables.read_system_table(machine.memory, machine.system_table)

    def test_a_checksum_that_does_not_match_is_a_warning(self):
        machine = Machine()
        machine.finish()
        raw = bytearray(machine.memory(machine.system_table, 120))
        raw[32] ^= 1  # FirmwareRevision changed after the checksum
        machine.write(machine.system_table, bytes(raw))
        table = tables.read_system_table(machine.memory, machine.system_table)
        self.assertEqual(table.warnings, ["the system table's checksum does not match (it may be being updated)"])

    def test_an_unchecked_table_has_no_warning(self):
        machine = Machine()
        machine.finish(crc=False)
        self.assertEqual(tables.read_system_table(machine.memory, machine.system_table).warnings, [])


class DebugImageTableTest(unittest.TestCase):
    def test_used_slots_among_free_ones_are_read_until_the_count(self):
        machine = Machine()
        a = machine.add_image(0x400000, 0x3000)
        b = machine.add_image(0x500000, 0x5000)
        # After the counted entries a slot that would fail to read.
        header = machine.finish(slots=[a, 0, 0, b, 0x7FFFFFF0], table_size=2)
        table = tables.read_debug_image_table(machine.memory, header)
        self.assertEqual([(i.slot, i.base, i.size) for i in table.images], [(0, 0x400000, 0x3000), (3, 0x500000, 0x5000)])
        self.assertEqual(table.skipped, [])

    def test_entries_that_do_not_hold_together_are_skipped_with_the_reason(self):
        machine = Machine()
        good = machine.add_image(0x400000, 0x3000)
        other_table = machine.add_image(0x500000, 0x3000, system_table=0x900000)
        no_base = machine.add_image(0, 0x3000)
        wrong_type = machine.add_image(0x600000, 0x3000)
        machine.write(wrong_type, struct.pack("<I", 2))
        header = machine.finish(slots=[good, other_table, no_base, wrong_type, 0x7FFFFFF0])
        page = tables.find_pointer_page(machine.memory, 16 * MiB)
        table = tables.read_debug_image_table(machine.memory, header, page.system_table)
        self.assertEqual([i.base for i in table.images], [0x400000])
        reasons = dict(table.skipped)
        self.assertRegex(reasons[1], "names another system table")
        self.assertRegex(reasons[2], "gives no image")
        self.assertRegex(reasons[3], "entry type 2 is not a normal image")
        self.assertRegex(reasons[4], "cannot read the entry")

    def test_a_second_read_follows_only_the_entries_that_changed(self):
        machine = Machine()
        machine.add_image(0x400000, 0x3000)
        b = machine.add_image(0x500000, 0x5000)
        header = machine.finish()
        known = {}
        first = tables.read_debug_image_table(machine.memory, header, known=known)
        # b's entry now names another loaded image: it is followed again;
        # a's is taken from what was known.
        moved = machine.add_image(0x600000, 0x7000)
        machine.write(b + 8, machine.memory(moved + 8, 8))
        machine.memory.reads = 0
        second = tables.read_debug_image_table(machine.memory, header, known=known)
        self.assertEqual([i.base for i in first.images], [0x400000, 0x500000])
        self.assertEqual([i.base for i in second.images], [0x400000, 0x600000])
        self.assertIs(second.images[0], first.images[0])
        self.assertLess(machine.memory.reads, 8)

    def test_headers_that_cannot_be_right_are_refused(self):
        machine = Machine()
        header = machine.allocate(16)
        for name, raw, reason in [("no slots", struct.pack("<IIQ", 0, 3, 0), "has no slots"),
                                  ("unreadable slots", struct.pack("<IIQ", 0, 3, 0x7FFFF000), "cannot read the debug"),
                                  ("huge count", struct.pack("<IIQ", 0, 1 << 20, 0x1000), "counts 1048576")]:
            with self.subTest(name):
                machine.write(header, raw)
                with self.assertRaisesRegex(tables.TableError, reason):
                    tables.read_debug_image_table(machine.memory, header)

    def test_the_whole_way_from_the_scan(self):
        machine = Machine()
        machine.add_image(0x400000, 0x3000)
        machine.finish()
        page, table = tables.find_debug_images(machine.memory, 16 * MiB)
        self.assertEqual(page.address, 8 * MiB)
        self.assertEqual([i.base for i in table.images], [0x400000])

    def test_damaged_tables_give_a_table_error_or_images(self):
        rng = random.Random(34)
        machine = Machine()
        for base in (0x400000, 0x500000, 0x600000):
            machine.add_image(base, 0x3000, file_path=struct.pack("<BBH", 4, 4, 8) + "a\0".encode("utf-16-le"))
        machine.finish()
        pristine = bytes(machine.memory.regions[0])
        for _ in range(300):
            machine.memory.regions[0][:] = pristine
            for _ in range(rng.randint(1, 16)):
                at = rng.choice([machine.page, machine.system_table, 0x100000]) + rng.randrange(0x400)
                machine.memory.regions[0][at] = rng.randrange(256)
            try:
                tables.find_debug_images(machine.memory, 16 * MiB)
            except tables.TableError:
                pass

    def test_file_path_nodes_name_the_file(self):
        name = "\\EFI\\Drivers\\Sample.efi\0".encode("utf-16-le")
        volume_file = guid_bytes("D6A2CB7F-6A18-4E2F-B43B-9920A733700A")
        cases = [
            ("file path", struct.pack("<BBH", 4, 4, 4 + len(name)) + name, "Sample.efi", None),
            ("volume file", struct.pack("<BBH", 4, 6, 20) + volume_file, None,
             "D6A2CB7F-6A18-4E2F-B43B-9920A733700A"),
            # A node of length 3 ends the walk; what came before stays.
            ("short node", struct.pack("<BBH", 4, 6, 20) + volume_file + struct.pack("<BBH", 4, 4, 3), None,
             "D6A2CB7F-6A18-4E2F-B43B-9920A733700A"),
        ]
        for title, path, file_name, volume in cases:
            with self.subTest(title):
                machine = Machine()
                machine.add_image(0x400000, 0x3000, file_path=path)
                header = machine.finish()
                image = tables.read_debug_image_table(machine.memory, header).images[0]
                self.assertEqual(image.file_name(), file_name)
                self.assertEqual(image.volume_file(), volume)

    def test_a_path_without_an_end_stops_where_memory_ends(self):
        memory = Memory()
        memory.map(0x1000, struct.pack("<BBH", 4, 6, 20) + bytes(16) + struct.pack("<BBH", 1, 1, 8))
        self.assertEqual(len(tables.read_device_path(memory, 0x1000)), 1)


def load_into_memory(memory, base, path, image_base_in_memory=None):
    """Places an image file as a loader does: headers, then each section's
    bytes at its RVA; the headers' ImageBase rewritten, as a rebase does."""
    data = open(path, "rb").read()
    image = pe.parse_image(pe.file_reader(data), in_memory=False)
    size = image.size_of_image or max(s.virtual_address + max(s.virtual_size, s.raw_size) for s in image.sections)
    memory.map(base, bytes(size + 0x1000))
    headers = min(s.raw_offset for s in image.sections if s.raw_size) - image.stripped_adjust
    memory.write(base, data[:headers])
    for s in image.sections:
        if s.raw_size:
            start = s.raw_offset - image.stripped_adjust
            memory.write(base + s.virtual_address - image.stripped_adjust, data[start:start + min(s.raw_size,
                                                                                                  s.virtual_size or s.raw_size)])
    if not image.is_te:
        e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        memory.write(base + e_lfanew + 24 + 24, struct.pack("<Q", image_base_in_memory or base))
    return image


@unittest.skipUnless(SAMPLE_DEBUG and SAMPLE_RELEASE and FAILING_DEBUG, "the build passes the fixture images")
class ImageHeadersTest(unittest.TestCase):
    def test_a_debug_image_names_itself_and_carries_unwind_data(self):
        image = pe.parse_file(SAMPLE_DEBUG)
        self.assertEqual(image.codeview.signature, "RSDS")
        self.assertEqual(image.codeview.name, SAMPLE_DEBUG)
        self.assertNotEqual(image.exception_directory, (0, 0))
        self.assertIn(".pdata", [s.name for s in image.sections])

    def test_a_release_image_carries_no_debug_data(self):
        image = pe.parse_file(SAMPLE_RELEASE)
        self.assertIsNone(image.codeview)
        self.assertEqual(image.exception_directory, (0, 0))
        self.assertEqual([s.name for s in image.sections if s.name.startswith("/") or s.name.startswith(".debug")], [])

    def test_the_image_in_memory_matches_its_file_and_no_other(self):
        memory = Memory()
        in_memory = load_into_memory(memory, 0x40000000, SAMPLE_DEBUG)
        seen = pe.parse_image(lambda o, n: memory(0x40000000 + o, n), in_memory=True)
        self.assertEqual(seen.codeview.name, SAMPLE_DEBUG)
        self.assertEqual(seen.image_base, 0x40000000)
        self.assertEqual(in_memory.image_base, 0)
        self.assertTrue(symbols.matches(seen, pe.parse_file(SAMPLE_DEBUG)))
        self.assertFalse(symbols.matches(seen, pe.parse_file(SAMPLE_RELEASE)))
        self.assertFalse(symbols.matches(seen, pe.parse_file(FAILING_DEBUG)))

    @unittest.skipUnless(PE2TE, "the build passes pe2te")
    def test_a_te_image_in_memory_matches_the_pe_file_it_was_made_from(self):
        with tempfile.TemporaryDirectory() as scratch:
            te_file = os.path.join(scratch, "sample.te")
            subprocess.run([PE2TE, SAMPLE_DEBUG, te_file], check=True)
            memory = Memory()
            load_into_memory(memory, 0x40000000, te_file)
            seen = pe.parse_image(lambda o, n: memory(0x40000000 + o, n), in_memory=True)
            self.assertTrue(seen.is_te)
            self.assertEqual(seen.codeview.name, SAMPLE_DEBUG)
            self.assertNotEqual(seen.exception_directory, (0, 0))
            self.assertTrue(symbols.matches(seen, pe.parse_file(SAMPLE_DEBUG)))
            self.assertFalse(symbols.matches(seen, pe.parse_file(FAILING_DEBUG)))

    def test_broken_headers_give_the_reason(self):
        good = bytearray(open(SAMPLE_DEBUG, "rb").read(4096))
        e_lfanew = struct.unpack_from("<I", good, 0x3C)[0]

        def patched(offset, fmt, value):
            data = bytearray(good)
            struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        cases = [
            ("short file", bytes(good[:32]), "cannot read the first 64 bytes"),
            ("header far out", patched(0x3C, "<I", 0xFFFFFFF0), "too far out"),
            ("no PE signature", patched(e_lfanew, "<I", 0x12345678), "no PE or TE signature"),
            ("no optional header", patched(e_lfanew + 20, "<H", 0), "no optional header"),
            ("bad magic", patched(e_lfanew + 24, "<H", 0x999), "neither PE32 nor PE32\\+"),
            ("short optional header", patched(e_lfanew + 20, "<H", 40), "shorter than its fixed part"),
            ("too many sections", patched(e_lfanew + 6, "<H", 0xFFFF), "more than an image can have"),
            ("TE strips too little", b"VZ" + bytes([0x64, 0x86, 1, 11]) + struct.pack("<H", 40) + bytes(56),
             "not more than its own 40"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(pe.ImageError, reason):
                    pe.parse_image(pe.file_reader(data), in_memory=False)

    def test_damaged_headers_give_an_image_error_or_an_image(self):
        good = open(SAMPLE_DEBUG, "rb").read()
        rng = random.Random(34)
        for _ in range(2000):
            data = bytearray(good)
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(0x400)] = rng.randrange(256)
            try:
                pe.parse_image(pe.file_reader(bytes(data)), in_memory=False)
            except pe.ImageError:
                pass

    def test_codeview_records(self):
        cases = [
            ("RSDS", b"RSDS" + bytes(20) + b"a/b.pdb\0", "a/b.pdb"),
            ("NB10", b"NB10" + bytes(12) + b"c.pdb\0", "c.pdb"),
            ("MTOC", b"MTOC" + bytes(16) + b"d.dll\0", "d.dll"),
            ("no end", b"RSDS" + bytes(20) + b"x" * 40, None),
            ("other signature", b"XXXX" + bytes(20) + b"e.pdb\0", None),
            ("too short", b"RSDS" + bytes(10), None),
        ]
        for title, data, name in cases:
            with self.subTest(title):
                record = pe.parse_codeview(data)
                self.assertEqual(record.name if record else None, name)


@unittest.skipUnless(SAMPLE_DEBUG and SAMPLE_RELEASE and FAILING_DEBUG, "the build passes the fixture images")
class SearchPathTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        memory = Memory()
        load_into_memory(memory, 0x40000000, SAMPLE_DEBUG)
        self.debug = pe.parse_image(lambda o, n: memory(0x40000000 + o, n), in_memory=True)
        memory = Memory()
        load_into_memory(memory, 0x40000000, SAMPLE_RELEASE)
        self.release = pe.parse_image(lambda o, n: memory(0x40000000 + o, n), in_memory=True)

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def folder(self, name, files):
        path = os.path.join(self.scratch, name)
        os.makedirs(path)
        for file_name, source in files.items():
            if isinstance(source, bytes):
                open(os.path.join(path, file_name), "wb").write(source)
            else:
                shutil.copy(source, os.path.join(path, file_name))
        return path

    def test_the_codeview_name_is_taken_as_it_stands(self):
        self.assertEqual(symbols.SearchPath([]).find(self.debug, [SAMPLE_DEBUG]), (SAMPLE_DEBUG, None))

    def test_a_moved_file_is_found_in_a_subfolder_of_the_search_path(self):
        moved = self.folder("moved/deep", {"gdb_sample_driver.efi": SAMPLE_DEBUG})
        path, _ = symbols.SearchPath([self.scratch]).find(self.debug, ["/gone/build/gdb_sample_driver.pdb"])
        self.assertEqual(path, os.path.join(moved, "gdb_sample_driver.efi"))

    def test_a_file_of_that_name_from_another_link_is_refused(self):
        stale = self.folder("stale", {"gdb_sample_driver.efi": FAILING_DEBUG})
        path, reason = symbols.SearchPath([stale]).find(self.debug, ["/gone/gdb_sample_driver.efi"])
        self.assertIsNone(path)
        self.assertRegex(reason, "does not match the image in memory")

    def test_an_image_that_names_no_file_is_found_by_its_headers(self):
        folder = self.folder("all", {"a.efi": SAMPLE_DEBUG, "b.efi": FAILING_DEBUG, "c.efi": SAMPLE_RELEASE,
                                     "junk.efi": b"not an image", "empty.efi": b""})
        self.assertEqual(symbols.SearchPath([folder]).find(self.release, []), (os.path.join(folder, "c.efi"), None))

    def test_headers_that_match_two_different_files_are_not_guessed(self):
        twin = bytearray(open(SAMPLE_RELEASE, "rb").read())
        twin[-1] ^= 0xFF  # same headers, other contents
        folder = self.folder("two", {"c.efi": SAMPLE_RELEASE, "d.efi": bytes(twin), "e.efi": SAMPLE_RELEASE})
        path, reason = symbols.SearchPath([folder]).find(self.release, [])
        self.assertIsNone(path)
        self.assertRegex(reason, "match more than one file")

    def test_copies_of_one_file_are_one_match(self):
        folder = self.folder("copies", {"c.efi": SAMPLE_RELEASE, "e.efi": SAMPLE_RELEASE})
        path, _ = symbols.SearchPath([folder]).find(self.release, [])
        self.assertEqual(path, os.path.join(folder, "c.efi"))


BASE = 0x10000000


class Frame:
    """A function in a fake image: its code bytes, its unwind information,
    and a stack to unwind."""

    def __init__(self):
        self.memory = Memory()
        self.memory.map(BASE, bytes(0x10000))
        self.memory.map(0x7000, bytes(0x2000))  # the stack
        self.entries = []
        self.info_at = 0x4000

    def function(self, begin, end, code, prolog, codes, frame_register=0, frame_offset=0, flags=0, chained=None):
        """Writes code at `begin` and its unwind information; codes are
        (prologue offset, operation, info, extra slots...)."""
        self.memory.write(BASE + begin, code)
        slots = []
        for offset, op, info, *extra in codes:
            slots.append(offset | op << 8 | info << 12)
            slots.extend(extra)
        raw = bytes([1 | flags << 3, prolog, len(slots), frame_register | frame_offset // 16 << 4])
        raw += b"".join(struct.pack("<H", s) for s in slots)
        if len(slots) % 2:
            raw += b"\0\0"
        if chained is not None:
            raw += struct.pack("<III", *chained)
        at = self.info_at
        self.memory.write(BASE + at, raw)
        self.info_at += (len(raw) + 3) // 4 * 4
        self.entries.append((begin, end, at))
        return at

    def table(self):
        pdata = b"".join(struct.pack("<III", *e) for e in sorted(self.entries))
        self.memory.write(BASE + 0x8000, pdata)
        return unwind.FunctionTable(self.memory, BASE, 0x8000, len(pdata), 0x10000)

    def stack(self, rsp, words):
        self.memory.write(rsp, b"".join(struct.pack("<Q", w) for w in words))


def registers(**values):
    regs = {name: 0x1000 + i for i, name in enumerate(unwind.REGISTERS)}
    regs["rip"] = 0
    regs.update(values)
    return regs


# push rbx; push rsi; sub rsp, 0x28 / body / add rsp, 0x28; pop rsi; pop rbx; ret
PUSH_PUSH_ALLOC = bytes.fromhex("53 56 4883ec28") + b"\x90" * 9 + bytes.fromhex("4883c428 5e 5b c3")
PUSH_PUSH_ALLOC_CODES = [(6, unwind.UWOP_ALLOC_SMALL, 4), (2, unwind.UWOP_PUSH_NONVOL, 6),
                         (1, unwind.UWOP_PUSH_NONVOL, 3)]


class UnwindTest(unittest.TestCase):
    def unwind_push_push_alloc(self, offset, rsp):
        frame = Frame()
        frame.function(0x1000, 0x1000 + len(PUSH_PUSH_ALLOC), PUSH_PUSH_ALLOC, 6, PUSH_PUSH_ALLOC_CODES)
        frame.stack(0x8000, [0xAAAA] * 5 + [0x5151, 0xB0B0, 0xCA11E4])  # rsi, rbx, return at 0x8028..0x8038
        return unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x1000 + offset, rsp=rsp))

    def test_each_point_of_a_function_unwinds_to_its_caller(self):
        # (offset of the pc, rsp there): before the prologue, inside it,
        # in the body, at each step of the epilogue. The caller always has
        # rsp 0x8040, the return address and rbx and rsi as they were.
        cases = [
            ("entry", 0, 0x8038, {}),
            ("after push rbx", 1, 0x8030, {"rbx": 0xB0B0}),
            ("after push rsi", 2, 0x8028, {"rbx": 0xB0B0, "rsi": 0x5151}),
            ("body", 8, 0x8000, {"rbx": 0xB0B0, "rsi": 0x5151}),
            ("epilogue add", 15, 0x8000, {"rbx": 0xB0B0, "rsi": 0x5151}),
            ("epilogue pop rsi", 19, 0x8028, {"rbx": 0xB0B0, "rsi": 0x5151}),
            ("epilogue pop rbx", 20, 0x8030, {"rbx": 0xB0B0}),
            ("epilogue ret", 21, 0x8038, {}),
        ]
        for name, offset, rsp, restored in cases:
            with self.subTest(name):
                caller = self.unwind_push_push_alloc(offset, rsp)
                self.assertEqual(caller.registers["rip"], 0xCA11E4)
                self.assertEqual(caller.registers["rsp"], 0x8040)
                self.assertEqual(caller.cfa, 0x8040)
                self.assertEqual(caller.function_start, BASE + 0x1000)
                for register in ("rbx", "rsi", "rdi", "rbp", "r12"):
                    expected = restored.get(register, registers()[register])
                    self.assertEqual(caller.registers[register], expected, register)

    def test_a_frame_register_gives_the_frame_whatever_rsp_is(self):
        # push rbp; sub rsp, 0x40; lea rbp, [rsp + 0x20]; then the body moved
        # rsp (an alloca).
        code = bytes.fromhex("55 4883ec40 488d6c2420") + b"\x90" * 8 + bytes.fromhex("488d6520 5d c3")
        frame = Frame()
        frame.function(0x1000, 0x1000 + len(code), code, 10,
                       [(10, unwind.UWOP_SET_FPREG, 0), (5, unwind.UWOP_ALLOC_SMALL, 7), (1, unwind.UWOP_PUSH_NONVOL, 5)],
                       frame_register=5, frame_offset=0x20)
        frame.stack(0x8000, [0] * 8 + [0xB9B9, 0xCA11E4])  # rbp at 0x8040, return at 0x8048
        for name, offset, rsp in [("body", 12, 0x7F00), ("epilogue lea", 18, 0x7F00), ("epilogue pop", 22, 0x8040)]:
            with self.subTest(name):
                rbp = 0x8020 if offset != 22 else 0x1234
                caller = unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x1000 + offset, rsp=rsp, rbp=rbp))
                self.assertEqual((caller.registers["rip"], caller.registers["rsp"]), (0xCA11E4, 0x8050))
                self.assertEqual(caller.registers["rbp"], 0xB9B9)

    def test_registers_saved_by_mov_and_large_allocations(self):
        # sub rsp, 0x1000 (large); mov [rsp + 0x1008], rdi (far); mov [rsp + 0x10], r12
        frame = Frame()
        code = b"\x90" * 32
        frame.function(0x1000, 0x1020, code, 20,
                       [(20, unwind.UWOP_SAVE_NONVOL, 12, 2), (15, unwind.UWOP_SAVE_NONVOL_FAR, 7, 0x1008, 0),
                        (7, unwind.UWOP_ALLOC_LARGE, 0, 0x1000 // 8)])
        frame.memory.map(0x20000, bytes(0x2000))
        frame.stack(0x20010, [0x1212])
        frame.stack(0x21000, [0xCA11E4, 0xD1D1])
        caller = unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x1018, rsp=0x20000))
        self.assertEqual((caller.registers["rip"], caller.registers["rsp"]), (0xCA11E4, 0x21008))
        self.assertEqual((caller.registers["rdi"], caller.registers["r12"]), (0xD1D1, 0x1212))

    def test_chained_information_continues_with_the_parent(self):
        frame = Frame()
        parent = frame.function(0x1000, 0x1010, b"\x53" + b"\x90" * 15, 1, [(1, unwind.UWOP_PUSH_NONVOL, 3)])
        frame.function(0x2000, 0x2010, b"\x90" * 16, 0, [(0, unwind.UWOP_ALLOC_SMALL, 1)],
                       flags=unwind.UNW_FLAG_CHAININFO, chained=(0x1000, 0x1010, parent))
        frame.stack(0x8000, [0, 0, 0xB0B0, 0xCA11E4])
        caller = unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x2008, rsp=0x8000))
        self.assertEqual((caller.registers["rip"], caller.registers["rsp"], caller.registers["rbx"]),
                         (0xCA11E4, 0x8020, 0xB0B0))

    def test_a_leaf_function_returns_from_the_top_of_the_stack(self):
        frame = Frame()
        frame.function(0x1000, 0x1010, b"\x90" * 16, 0, [])
        frame.stack(0x8000, [0xCA11E4])
        caller = unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x3000, rsp=0x8000))
        self.assertEqual((caller.registers["rip"], caller.registers["rsp"]), (0xCA11E4, 0x8008))

    def test_a_machine_frame_gives_the_interrupted_rip_and_rsp(self):
        frame = Frame()
        frame.function(0x1000, 0x1010, b"\x90" * 16, 0, [(0, unwind.UWOP_PUSH_MACHFRAME, 1)])
        frame.stack(0x8000, [0xE0, 0x1717, 0x08, 0x202, 0x7A00, 0x10])  # error code, rip, cs, rflags, rsp, ss
        caller = unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x1004, rsp=0x8000))
        self.assertEqual((caller.registers["rip"], caller.registers["rsp"]), (0x1717, 0x7A00))

    def test_a_jump_out_of_the_function_ends_an_epilogue_and_one_inside_does_not(self):
        # add rsp, 0x28; pop rsi; pop rbx; jmp rel32
        for name, target, rsp, expected_rsp in [("tail call", 0x3000, 0x8000, 0x8040),
                                               ("jump inside", 0x1002, 0x8000, 0x8040)]:
            with self.subTest(name):
                tail = bytes.fromhex("4883c428 5e 5b")
                at = 0x1000 + 14 + len(tail)
                code = bytes.fromhex("53 56 4883ec28") + b"\x90" * 8 + tail + b"\xE9" + struct.pack("<i", target - (at + 5))
                frame = Frame()
                frame.function(0x1000, 0x1000 + len(code) + 1, code, 6, PUSH_PUSH_ALLOC_CODES)
                frame.stack(0x8000, [0xAAAA] * 5 + [0x5151, 0xB0B0, 0xCA11E4])
                # At the add: as an epilogue its instructions are undone;
                # as body code the unwind codes are: both reach the caller.
                caller = unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x100E, rsp=rsp))
                self.assertEqual((caller.registers["rip"], caller.registers["rsp"]), (0xCA11E4, expected_rsp))
                # After the pops only the epilogue reading is right.
                caller = unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + at, rsp=0x8038))
                if name == "tail call":
                    self.assertEqual((caller.registers["rip"], caller.registers["rsp"]), (0xCA11E4, 0x8040))
                else:
                    self.assertNotEqual(caller.registers["rsp"], 0x8040)

    def test_unwind_data_that_cannot_be_right_is_refused(self):
        cases = []
        frame = Frame()
        frame.function(0x1000, 0x1010, b"\x90" * 16, 0, [(0, unwind.UWOP_ALLOC_SMALL, 1)])
        frame.memory.write(BASE + 0x4000, bytes([7]))  # version 7
        cases.append(("version", frame, 0x8000, "version 7"))
        frame = Frame()
        frame.function(0x1000, 0x1010, b"\x90" * 16, 0, [(0, unwind.UWOP_SAVE_NONVOL, 3, 1)])
        frame.memory.write(BASE + 0x4002, bytes([1]))  # a two-slot operation given one slot
        cases.append(("codes cut short", frame, 0x8000, "runs past its codes"))
        frame = Frame()
        frame.function(0x1000, 0x1010, b"\x90" * 16, 0, [(0, 6, 0)])
        cases.append(("unknown operation", frame, 0x8000, "unknown unwind operation 6"))
        frame = Frame()
        frame.function(0x1000, 0x1010, b"\x90" * 16, 0, [(0, unwind.UWOP_ALLOC_SMALL, 1)])
        cases.append(("stack unreadable", frame, 0x500000, "cannot read the stack"))
        frame = Frame()
        at = frame.info_at
        frame.function(0x1000, 0x1010, b"\x90" * 16, 0, [], flags=unwind.UNW_FLAG_CHAININFO,
                       chained=(0x1000, 0x1010, at))
        cases.append(("chain loop", frame, 0x8000, "chained more than"))
        for name, frame, rsp, reason in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(unwind.UnwindError, reason):
                    unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x1008, rsp=rsp))

    def test_a_frame_register_an_outer_frame_does_not_know_is_refused(self):
        # Outer frames know only rip, rsp and what callees keep; a frame
        # register outside those (here rcx) cannot give the frame.
        frame = Frame()
        frame.function(0x2000, 0x2010, b"\x90" * 16, 4, [(4, unwind.UWOP_SET_FPREG, 0)], frame_register=1)
        known = {name: value for name, value in registers(rip=BASE + 0x2008, rsp=0x8000).items()
                 if name in ("rip", "rsp") + unwind.NONVOLATILE}
        with self.assertRaisesRegex(unwind.UnwindError, "frame register rcx is not known"):
            unwind.unwind(frame.memory, frame.table(), known)

    def test_random_unwind_data_gives_a_caller_or_an_unwind_error(self):
        rng = random.Random(34)
        for _ in range(1000):
            frame = Frame()
            frame.memory.write(BASE + 0x1000, bytes(rng.randrange(256) for _ in range(64)))
            frame.memory.write(BASE + 0x4000, bytes(rng.randrange(256) for _ in range(64)))
            frame.entries.append((0x1000, 0x1040, 0x4000))
            frame.stack(0x8000, [rng.randrange(1 << 64) for _ in range(64)])
            try:
                unwind.unwind(frame.memory, frame.table(), registers(rip=BASE + 0x1000 + rng.randrange(64),
                                                                    rsp=0x8000 + 8 * rng.randrange(32)))
            except unwind.UnwindError:
                pass

    def test_a_function_table_past_the_image_is_refused(self):
        memory = Memory()
        memory.map(BASE, bytes(0x1000))
        with self.assertRaisesRegex(unwind.UnwindError, "runs past the image"):
            unwind.FunctionTable(memory, BASE, 0xF00, 0x200, 0x1000)

    def test_entries_that_leave_the_image_are_not_used(self):
        frame = Frame()
        frame.function(0x1000, 0x1010, b"\x90" * 16, 0, [])
        frame.entries.append((0x2000, 0x20000, 0x4000))  # ends past the image
        table = frame.table()
        self.assertEqual([e[0] for e in table.entries], [0x1000])
        self.assertIsNone(table.lookup(0x2004))


if __name__ == "__main__":
    unittest.main()
