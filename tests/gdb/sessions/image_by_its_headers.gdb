# An image that names no file (a release image: no CodeView record; loaded
# from a buffer: no file path) is matched by its headers against the image
# files of the search path; a file that merely has its name is not taken.
set pagination off
set confirm off
source @EXTENSION@
set dxe-search-path @DECOY_DIR@:@RELEASE_DIR@
dxe-symbols --auto
break StartImage
run
dxe-images
# expect: dxe-symbols: image at 0x[0-9a-f]+: /\S*/gdb_sample_driver_release\.efi \(it has no debug information\)
# expect: ^0x[0-9a-f]{16} 0x[0-9a-f]+ +image +/\S*/gdb_sample_driver_release\.efi$
# reject: @DECOY_DIR@/gdb_sample_driver_release\.efi
