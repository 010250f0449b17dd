#!/usr/bin/env bash
# check-efi-image.sh IMAGE SUBSYSTEM
# Checks that IMAGE is what the earlier boot phase can place and run as the
# DXE core: a PE32+ x86-64 EFI image of the given subsystem with DIR64 base
# relocations and no import table; relocatable (no stripped relocations) and
# not claiming NX compatibility (the exception handlers run code they copy
# into the core's data); sections on 4 KiB boundaries (SectionAlignment 4096,
# which page attributes per section rely on, and a power-of-two FileAlignment
# no larger); the entry point in an executable section; and no section that
# freestanding code must not produce: .CRT (global constructors), .tls (thread
# locals), .pdata or .xdata (unwind tables for exceptions).
#
# check-efi-image.sh IMAGE SUBSYSTEM --driver
# The same for a platform driver (drivers/): it runs no code from its data, so
# it must claim NX compatibility, and one without any absolute address needs
# no base relocations at all.
#
# --debug-info (with or without --driver): an image of the debug
# configuration, whose unwind tables (.pdata, .xdata) are wanted.
set -euo pipefail
image=$1
subsystem=$2
driver=0
debug_info=0
for option in "${@:3}"; do
  case "$option" in
    --driver) driver=1 ;;
    --debug-info) debug_info=1 ;;
    "") ;;  # an option a generator expression left out
    *) echo "check-efi-image: unknown option $option" >&2; exit 2 ;;
  esac
done
readobj=$(command -v llvm-readobj-14 || command -v llvm-readobj)
fail() { echo "check-efi-image: $image: $*" >&2; exit 1; }
[ -f "$image" ] || fail "no such file"
headers=$("$readobj" --file-headers "$image")
sections=$("$readobj" --sections "$image")
field() { sed -n "s/^ *$1: //p" <<<"$headers" | head -n 1; }

grep -q 'Format: COFF-x86-64' <<<"$headers" || fail "not a COFF x86-64 image"
grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)' <<<"$headers" || fail "machine is not 0x8664"
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not PE32+"
grep -Eq "Subsystem: .*\(0x$(printf '%X' "$subsystem")\)" <<<"$headers" || fail "subsystem is not $subsystem"
grep -q 'ImportTableRVA: 0x0' <<<"$headers" || fail "has an import table"

grep -q 'IMAGE_FILE_EXECUTABLE_IMAGE' <<<"$headers" || fail "not marked executable"
if grep -q 'IMAGE_FILE_RELOCS_STRIPPED' <<<"$headers"; then fail "relocations stripped: cannot be placed"; fi
if [ "$driver" = 1 ]; then
  grep -q 'IMAGE_DLL_CHARACTERISTICS_NX_COMPAT' <<<"$headers" || fail "a driver that does not claim NX compatibility"
elif grep -q 'IMAGE_DLL_CHARACTERISTICS_NX_COMPAT' <<<"$headers"; then
  fail "declares NX compatibility (DllCharacteristics 0x100), but runs code it writes into its data"
fi

[ "$(field SectionAlignment)" = 4096 ] || fail "SectionAlignment is $(field SectionAlignment), not 4096"
file_alignment=$(field FileAlignment)
if [ $((file_alignment & (file_alignment - 1))) -ne 0 ] || [ "$file_alignment" -gt 4096 ] || [ "$file_alignment" -lt 512 ]; then
  fail "FileAlignment $file_alignment is not a power of two from 512 to 4096"
fi

names=$(sed -n 's/^ *Name: \([^ ]*\) .*/\1/p' <<<"$sections")
forbidden_sections=(.CRT .tls .pdata .xdata)
[ "$debug_info" = 1 ] && forbidden_sections=(.CRT .tls)
for forbidden in "${forbidden_sections[@]}"; do
  if grep -qx -- "$forbidden" <<<"$names"; then fail "has a $forbidden section"; fi
done
relocations=1
if ! grep -qx '.reloc' <<<"$names"; then
  [ "$driver" = 1 ] || fail "no .reloc section"
  relocations=0
fi

# Each section starts on a page; the entry point lies in an executable one.
entry=$(( $(field AddressOfEntryPoint) ))
entry_ok=0
while read -r address size executable; do
  address=$((address)) size=$((size))
  [ $((address % 4096)) -eq 0 ] || fail "a section starts at 0x$(printf '%X' "$address"), off a 4 KiB boundary"
  if [ "$executable" = 1 ] && [ "$entry" -ge "$address" ] && [ "$entry" -lt $((address + size)) ]; then entry_ok=1; fi
done < <(awk '
  /^ *Section \{/ { va = ""; vs = ""; x = 0 }
  /^ *VirtualSize:/ { vs = $2 }
  /^ *VirtualAddress:/ { va = $2 }
  /IMAGE_SCN_MEM_EXECUTE/ { x = 1 }
  /^ *\}/ && va != "" { print va, vs, x; va = "" }
' <<<"$sections")
[ "$entry_ok" = 1 ] || fail "the entry point 0x$(printf '%X' "$entry") is in no executable section"

relocs=$("$readobj" --coff-basereloc "$image")
[ "$relocations" = 0 ] || grep -q 'Type: DIR64' <<<"$relocs" || fail "no DIR64 base relocations"
if grep -Eq 'Type: (HIGHLOW|HIGH|LOW|HIGHADJ)\b' <<<"$relocs"; then fail "relocations other than DIR64"; fi
if [ "$driver" = 1 ]; then
  echo "check-efi-image: $image: PE32+ driver, machine 0x8664, subsystem $subsystem, DIR64 relocations or none," \
       "no imports, NX compatible, 4 KiB sections, no .CRT/.tls/.pdata/.xdata"
else
  echo "check-efi-image: $image: PE32+, machine 0x8664, subsystem $subsystem, DIR64 relocations, no imports," \
       "no NX claim, 4 KiB sections, no .CRT/.tls/.pdata/.xdata"
fi
