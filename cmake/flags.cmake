# Compiler flags of the two builds.
#
# Core code (everything but host/, tools/ and tests/) is freestanding C++:
# no exceptions, RTTI, thread-safe statics or standard library headers, in
# both builds, so that host habits cannot creep in.

set(DXE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

set(DXE_CORE_FLAGS
  ${DXE_WARNINGS}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-strict-aliasing
  -ffreestanding -nostdinc++
  $<$<CXX_COMPILER_ID:Clang>:-Wglobal-constructors>
  $<$<CXX_COMPILER_ID:Clang>:-Wexit-time-destructors>)

if(DXE_FIRMWARE)
  # The Generic platform sets no dependency-file flags: without them a changed
  # header would not rebuild the objects that include it.
  foreach(lang C CXX ASM)
    set(CMAKE_DEPFILE_FLAGS_${lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
    set(CMAKE_${lang}_DEPFILE_FORMAT gcc)
  endforeach()
  # x86_64-unknown-windows: the Microsoft x64 convention natively, PE/COFF objects.
  list(APPEND DXE_CORE_FLAGS
    -fno-stack-protector -fno-stack-check -mno-stack-arg-probe -mno-red-zone
    -fshort-wchar -fno-asynchronous-unwind-tables -mgeneral-regs-only -fno-builtin -Os)
else()
  list(APPEND DXE_CORE_FLAGS -fno-omit-frame-pointer)
  set(DXE_SANITIZER_FLAGS)
  if(DXE_SANITIZE)
    set(DXE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    add_compile_options(${DXE_SANITIZER_FLAGS} -fno-omit-frame-pointer)
    add_link_options(${DXE_SANITIZER_FLAGS})
  endif()
  if(DXE_FUZZ)
    # Coverage feedback for libFuzzer from the core and the tools, not only the target file.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE Debug CACHE STRING "" FORCE)
  endif()
  set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g")
  set(CMAKE_C_FLAGS_DEBUG "-O1 -g")
endif()

# Host-only code (host platform, tools, tests) may use the standard library.
set(DXE_HOST_FLAGS ${DXE_WARNINGS})
# g++ 12 at -O2/-O3 reports false positives inside libstdc++ (memmove/memcpy
# bounds and restrict, maybe-uninitialized in <vector> and <string>); in the
# optimised host-only builds (benchmarks) they stay warnings. Core code keeps
# every warning an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "Release|RelWithDebInfo")
  list(APPEND DXE_HOST_FLAGS -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds
       -Wno-error=maybe-uninitialized)
endif()
