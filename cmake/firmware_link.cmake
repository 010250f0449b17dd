# Links the core's objects into DxeCore.efi: no default libraries, no imports,
# base 0 with its base relocations kept. The objects of the core's object
# library do not include those it takes from other object libraries (the
# LZMA SDK decoder): those are named here too.
#   /Brepro       the time stamp is a hash of the image, not the build time,
#                 so that two builds of one tree give the same bytes;
#   /NXCOMPAT:NO  the image does not claim NX compatibility: the exception
#                 handlers run the hook-after stub copies they write into the
#                 core's data, which an earlier phase that honours the flag
#                 would map non-executable.
#
# The debug configuration (-DDXE_DEBUG_INFO=ON) compiles the objects with
# DWARF and unwind tables and links them the way cmake/efi_image.cmake links
# a debug image: DWARF kept, and a CodeView record naming DxeCore.efi itself.
find_program(DXE_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(DXE_EFI ${CMAKE_BINARY_DIR}/DxeCore.efi)
set(DXE_FIRMWARE_OBJECTS $<TARGET_OBJECTS:dxecore> $<TARGET_OBJECTS:lzma_sdk_decoder>)
set(DXE_FIRMWARE_DEBUG /debug:none)
if(DXE_DEBUG_INFO)
  foreach(target dxecore lzma_sdk_decoder)
    target_compile_options(${target} PRIVATE -O0 -g -gdwarf-4 -fasynchronous-unwind-tables -mllvm -dwarf-linkage-names=Abstract)
  endforeach()
  set(DXE_FIRMWARE_DEBUG /debug:dwarf /debug:full /ignore:longsections /pdb:${CMAKE_BINARY_DIR}/DxeCore.pdb
      /pdbaltpath:${DXE_EFI})
endif()
add_custom_command(
  OUTPUT ${DXE_EFI}
  COMMAND ${DXE_LLD_LINK} /nologo /nodefaultlib /subsystem:efi_boot_service_driver /entry:DxeCoreEntry
          /base:0 /machine:x64 /opt:ref ${DXE_FIRMWARE_DEBUG} /Brepro /NXCOMPAT:NO /out:${DXE_EFI} ${DXE_FIRMWARE_OBJECTS}
  DEPENDS ${DXE_FIRMWARE_OBJECTS}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking DxeCore.efi")
add_custom_target(DxeCore ALL DEPENDS ${DXE_EFI})
