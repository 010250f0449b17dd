#!/usr/bin/env bash
# check-efi-image.sh IMAGE SUBSYSTEM
# Checks that IMAGE is a PE32+ x86-64 EFI image of the given subsystem with
# DIR64 base relocations and no import table.
set -euo pipefail
image=$1
subsystem=$2
readobj=$(command -v llvm-readobj-14 || command -v llvm-readobj)
headers=$("$readobj" --file-headers "$image")
fail() { echo "check-efi-image: $image: $*" >&2; exit 1; }
grep -q 'Format: COFF-x86-64' <<<"$headers" || fail "not a COFF x86-64 image"
grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)' <<<"$headers" || fail "machine is not 0x8664"
grep -q 'Magic: 0x20B' <<<"$headers" || fail "not PE32+"
grep -Eq "Subsystem: .*\(0x$(printf '%X' "$subsystem")\)" <<<"$headers" || fail "subsystem is not $subsystem"
grep -q 'ImportTableRVA: 0x0' <<<"$headers" || fail "has an import table"
"$readobj" --sections "$image" | grep -q 'Name: .reloc' || fail "no .reloc section"
relocs=$("$readobj" --coff-basereloc "$image")
grep -q 'Type: DIR64' <<<"$relocs" || fail "no DIR64 base relocations"
if grep -Eq 'Type: (HIGHLOW|HIGH|LOW|HIGHADJ)\b' <<<"$relocs"; then fail "relocations other than DIR64"; fi
echo "check-efi-image: $image: PE32+, machine 0x8664, subsystem $subsystem, DIR64 relocations, no imports"
