# add_efi_image(<name> SUBSYSTEM <10|11|12> ENTRY <symbol> SOURCES <files...>
#               [FLAGS <extra compile flags...>] [LINK_FLAGS <extra lld-link flags...>]
#               [DEPENDS <files the link reads, e.g. .res inputs...>])
#
# Builds a PE32+ image <name>.efi in the host build with clang and lld-link,
# the same way a driver for the firmware is built. Used for test images and
# sample drivers. The image path is in the target property EFI_IMAGE_FILE.
#
# With DXE_DEBUG_INFO on (the cache option, or the variable set in a folder
# before its images) an image carries DWARF, unwind tables (.pdata/.xdata,
# which the GDB extension in tools/gdb unwinds by) and a CodeView record
# that names the image file itself, so that a debugger finds it from the
# image in memory. Without it the image is built as it always was.
find_program(DXE_IMAGE_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(DXE_IMAGE_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

set(DXE_IMAGE_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -fno-stack-check -mno-stack-arg-probe -mno-red-zone
  -fshort-wchar -fno-asynchronous-unwind-tables -nostdinc++ -O2 -Wall -Werror
  -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})

# The compile and link flags of the debug configuration for the image file
# `image`, in `compile_var` and `link_var` (empty without DXE_DEBUG_INFO).
# lld-link 14 writes the CodeView name (/pdbaltpath) only with a PDB, and
# keeps DWARF only with /debug:dwarf: both are given, the full kind last.
# The PDB holds nothing a debugger of this tree uses. An image's own
# LINK_FLAGS come after these, so that a test image that names itself keeps
# its name.
function(_efi_debug_flags image compile_var link_var)
  set(compile)
  set(link)
  if(DXE_DEBUG_INFO)
    set(compile -g -gdwarf-4 -fasynchronous-unwind-tables)
    get_filename_component(stem ${image} NAME_WLE)
    get_filename_component(folder ${image} DIRECTORY)
    set(link /debug:dwarf /debug:full /ignore:longsections /pdb:${folder}/${stem}.pdb /pdbaltpath:${image})
  endif()
  set(${compile_var} ${compile} PARENT_SCOPE)
  set(${link_var} ${link} PARENT_SCOPE)
endfunction()

function(add_efi_image name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM;ENTRY" "SOURCES;FLAGS;LINK_FLAGS;DEPENDS" ${ARGN})
  set(subsystem_name efi_boot_service_driver)
  if(ARG_SUBSYSTEM STREQUAL "10")
    set(subsystem_name efi_application)
  elseif(ARG_SUBSYSTEM STREQUAL "12")
    set(subsystem_name efi_runtime_driver)
  endif()
  set(image ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
  _efi_debug_flags(${image} debug_compile debug_link)
  set(objects)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${stem}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir
      COMMAND ${DXE_IMAGE_CLANG} ${DXE_IMAGE_FLAGS} ${ARG_FLAGS} ${debug_compile} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${name}: ${src}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${DXE_IMAGE_LLD_LINK} /nologo /nodefaultlib /subsystem:${subsystem_name} /entry:${ARG_ENTRY}
            /base:0 /machine:x64 /out:${image} ${debug_link} ${ARG_LINK_FLAGS} ${objects}
    DEPENDS ${objects} ${ARG_DEPENDS}
    COMMENT "Linking ${name}.efi"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_target_properties(${name} PROPERTIES EFI_IMAGE_FILE ${image})
endfunction()
