# add_efi_image(<name> SUBSYSTEM <10|11|12> ENTRY <symbol> SOURCES <files...>
#               [FLAGS <extra compile flags...>] [LINK_FLAGS <extra lld-link flags...>]
#               [DEPENDS <files the link reads, e.g. .res inputs...>])
#
# Builds a PE32+ image <name>.efi in the host build with clang and lld-link,
# the same way a driver for the firmware is built. Used for test images and
# sample drivers. The image path is in the target property EFI_IMAGE_FILE.
find_program(DXE_IMAGE_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(DXE_IMAGE_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

set(DXE_IMAGE_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -fno-stack-check -mno-stack-arg-probe -mno-red-zone
  -fshort-wchar -fno-asynchronous-unwind-tables -nostdinc++ -O2 -Wall -Werror
  -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})

function(add_efi_image name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM;ENTRY" "SOURCES;FLAGS;LINK_FLAGS;DEPENDS" ${ARGN})
  set(subsystem_name efi_boot_service_driver)
  if(ARG_SUBSYSTEM STREQUAL "10")
    set(subsystem_name efi_application)
  elseif(ARG_SUBSYSTEM STREQUAL "12")
    set(subsystem_name efi_runtime_driver)
  endif()
  set(objects)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${stem}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir
      COMMAND ${DXE_IMAGE_CLANG} ${DXE_IMAGE_FLAGS} ${ARG_FLAGS} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${name}: ${src}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(image ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${DXE_IMAGE_LLD_LINK} /nologo /nodefaultlib /subsystem:${subsystem_name} /entry:${ARG_ENTRY}
            /base:0 /machine:x64 /out:${image} ${ARG_LINK_FLAGS} ${objects}
    DEPENDS ${objects} ${ARG_DEPENDS}
    COMMENT "Linking ${name}.efi"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_target_properties(${name} PROPERTIES EFI_IMAGE_FILE ${image})
endfunction()
