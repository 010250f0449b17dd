# add_efi_image(<name> SUBSYSTEM <10|11|12> ENTRY <symbol> SOURCES <files...>
#               [FLAGS <extra compile flags...>] [LINK_FLAGS <extra lld-link flags...>]
#               [DEPENDS <files the link reads, e.g. .res inputs...>]
#               [LIBRARIES <targets of add_efi_library...>])
#
# Builds a PE32+ image <name>.efi in the host build with clang and lld-link,
# the same way a driver for the firmware is built. Used for test images and
# sample drivers. The image path is in the target property EFI_IMAGE_FILE.
#
# With DXE_DEBUG_INFO on (the cache option, or the variable set in a folder
# before its images) images and libraries carry DWARF and unwind tables
# (.pdata/.xdata, which the GDB extension in tools/gdb unwinds by), and an
# image a CodeView record that names the image file itself, so that a
# debugger finds it from the image in memory. Without it they are built as
# they always were.
find_program(DXE_IMAGE_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(DXE_IMAGE_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(DXE_IMAGE_LLVM_LIB NAMES llvm-lib-14 llvm-lib REQUIRED)

set(DXE_IMAGE_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -fno-stack-check -mno-stack-arg-probe -mno-red-zone
  -fshort-wchar -fno-asynchronous-unwind-tables -nostdinc++ -O2 -Wall -Werror
  -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})

# The compile flags of the debug configuration (empty without DXE_DEBUG_INFO).
function(_efi_debug_compile_flags out_var)
  set(flags)
  if(DXE_DEBUG_INFO)
    set(flags -O0 -g -gdwarf-4 -fasynchronous-unwind-tables -mllvm -dwarf-linkage-names=Abstract)
  endif()
  set(${out_var} ${flags} PARENT_SCOPE)
endfunction()

# The link flags of the debug configuration for the image file `image`.
# lld-link 14 writes the CodeView name (/pdbaltpath) only with a PDB, and
# keeps DWARF only with /debug:dwarf: both are given, the full kind last.
# The PDB holds nothing a debugger of this tree uses. An image's own
# LINK_FLAGS come after these, so that a test image that names itself keeps
# its name.
function(_efi_debug_link_flags image out_var)
  set(flags)
  if(DXE_DEBUG_INFO)
    get_filename_component(stem ${image} NAME_WLE)
    get_filename_component(folder ${image} DIRECTORY)
    set(flags /debug:dwarf /debug:full /ignore:longsections /pdb:${folder}/${stem}.pdb /pdbaltpath:${image})
  endif()
  set(${out_var} ${flags} PARENT_SCOPE)
endfunction()

# Compiles `sources` for the image target into objects under <name>.dir and
# returns their paths in `out_var`.
function(_efi_compile name out_var flags)
  _efi_debug_compile_flags(debug_flags)
  set(objects)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    # The folder's name keeps apart sources of one name from two folders.
    get_filename_component(folder ${abs} DIRECTORY)
    get_filename_component(folder ${folder} NAME)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${folder}_${stem}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir
      COMMAND ${DXE_IMAGE_CLANG} ${DXE_IMAGE_FLAGS} ${flags} ${debug_flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${name}: ${src}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

function(add_efi_image name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM;ENTRY" "SOURCES;FLAGS;LINK_FLAGS;DEPENDS;LIBRARIES" ${ARGN})
  set(subsystem_name efi_boot_service_driver)
  if(ARG_SUBSYSTEM STREQUAL "10")
    set(subsystem_name efi_application)
  elseif(ARG_SUBSYSTEM STREQUAL "12")
    set(subsystem_name efi_runtime_driver)
  endif()
  _efi_compile(${name} objects "${ARG_FLAGS}" ${ARG_SOURCES})
  set(libraries)
  foreach(lib ${ARG_LIBRARIES})
    list(APPEND libraries $<TARGET_PROPERTY:${lib},EFI_LIBRARY_FILE>)
  endforeach()
  set(image ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
  _efi_debug_link_flags(${image} debug_link)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${DXE_IMAGE_LLD_LINK} /nologo /nodefaultlib /subsystem:${subsystem_name} /entry:${ARG_ENTRY}
            /base:0 /machine:x64 /out:${image} ${debug_link} ${ARG_LINK_FLAGS} ${objects} ${libraries}
    DEPENDS ${objects} ${ARG_DEPENDS} ${ARG_LIBRARIES} ${libraries}
    COMMENT "Linking ${name}.efi"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_target_properties(${name} PROPERTIES EFI_IMAGE_FILE ${image})
endfunction()

# add_efi_library(<name> SOURCES <files...> [FLAGS <extra compile flags...>])
#
# Compiles sources for the image target into an archive <name>.lib that
# add_efi_image(... LIBRARIES <name>) links; the linker takes only the
# members an image needs. The archive path is in EFI_LIBRARY_FILE.
function(add_efi_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;FLAGS" ${ARGN})
  _efi_compile(${name} objects "${ARG_FLAGS}" ${ARG_SOURCES})
  set(archive ${CMAKE_CURRENT_BINARY_DIR}/${name}.lib)
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${DXE_IMAGE_LLVM_LIB} /nologo /out:${archive} ${objects}
    DEPENDS ${objects}
    COMMENT "Archiving ${name}.lib"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${archive})
  set_target_properties(${name} PROPERTIES EFI_LIBRARY_FILE ${archive})
endfunction()

# add_dxe_driver(<name> [APPLICATION | RUNTIME] [DEBUG] SOURCES <files...>
#                [BACKEND <host | bare>] [ENTRY <symbol>] [FLAGS <flags...>])
#
# A platform driver (or application) of drivers/: a PE32+ boot service
# driver, runtime driver (RUNTIME) or application (APPLICATION) linked with
# the driver support library (drivers/lib: entry glue, hand-off list lookup,
# text, formatted print, CRC-32, runtime support). The entry point is the
# library's DriverEntry, which calls the driver's DriverMain, unless ENTRY
# names another. BACKEND adds the machine-facing half of the driver,
# <backend>.cpp of the calling folder, and the support library of that
# back-end (drivers/host for `host`: the table of host services). DEBUG
# writes <name>.pdb beside the image and names it in the image's debug
# directory, so that the exception report names the driver.
function(add_dxe_driver name)
  cmake_parse_arguments(ARG "APPLICATION;RUNTIME;DEBUG" "BACKEND;ENTRY" "SOURCES;FLAGS" ${ARGN})
  set(subsystem 11)
  if(ARG_APPLICATION)
    set(subsystem 10)
  elseif(ARG_RUNTIME)
    set(subsystem 12)
  endif()
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY DriverEntry)
  endif()
  set(sources ${ARG_SOURCES})
  set(libraries dxe_driver_lib)
  if(ARG_BACKEND)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_BACKEND}.cpp)
      message(FATAL_ERROR "add_dxe_driver(${name}): no back-end ${ARG_BACKEND}.cpp in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(APPEND sources ${ARG_BACKEND}.cpp)
    if(TARGET dxe_driver_${ARG_BACKEND})
      list(PREPEND libraries dxe_driver_${ARG_BACKEND})
    endif()
  endif()
  set(link_flags)
  if(ARG_DEBUG)
    set(link_flags /debug /pdb:${CMAKE_CURRENT_BINARY_DIR}/${name}.pdb /pdbaltpath:${name}.pdb)
  endif()
  add_efi_image(${name} SUBSYSTEM ${subsystem} ENTRY ${ARG_ENTRY} SOURCES ${sources} LIBRARIES ${libraries}
                FLAGS -Wglobal-constructors -Wexit-time-destructors ${ARG_FLAGS} LINK_FLAGS ${link_flags})
  # A driver with a host back-end and a bare.cpp beside it is also built for
  # the machine, as <name>Bare with the `bare` back-end (drivers/bare: ports,
  # COM1, the 8254 and 8259, the CMOS); the QEMU volume holds those.
  if(ARG_BACKEND STREQUAL "host" AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/bare.cpp)
    set(kind)
    if(ARG_APPLICATION)
      set(kind APPLICATION)
    elseif(ARG_RUNTIME)
      set(kind RUNTIME)
    endif()
    if(ARG_DEBUG)
      list(APPEND kind DEBUG)
    endif()
    add_dxe_driver(${name}Bare ${kind} ENTRY ${ARG_ENTRY} SOURCES ${ARG_SOURCES} BACKEND bare FLAGS ${ARG_FLAGS})
  endif()
endfunction()
