# Compiler flags for code that runs before the kernel.

# Shared by every freestanding target.
set(FS_COMMON_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fcf-protection=none
  -fno-tree-loop-distribute-patterns -fno-builtin
  -O2 -Wall -Wextra)

# The protected-mode program: 64-bit, position-independent, linked at 0.
set(FS64_FLAGS ${FS_COMMON_FLAGS}
  -m64 -fPIE -fvisibility=hidden -mgeneral-regs-only -mno-red-zone -mcmodel=small)

# 32-bit code that runs before long mode (the processor check).
set(FS32_FLAGS ${FS_COMMON_FLAGS}
  -m32 -march=i386 -fno-pic -fno-pie -mgeneral-regs-only -fno-jump-tables)

# The 16-bit setup. Every BIOS loader reads all of it and it shares one
# 64 KiB segment with its heap and stack: built for size, arguments in
# registers, each function in its own section for the link to drop unused ones.
set(FS16_FLAGS ${FS_COMMON_FLAGS}
  -m16 -march=i386 -fno-pic -fno-pie -mno-mmx -mno-sse -mno-80387 -fno-jump-tables
  -Oz -fomit-frame-pointer -mregparm=3 -ffunction-sections -fdata-sections)

# add_freestanding_objects(NAME MODE SOURCES...): an OBJECT library built with
# the flags of MODE (64, 32 or 16).
function(add_freestanding_objects name mode)
  add_library(${name} OBJECT ${ARGN})
  # The build tree's path stays out of the debug information, so that a
  # kernel carried with its debug sections packs to the same member anywhere.
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:${FS${mode}_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-m${mode}>
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# add_kernel_elf(NAME OBJECTS LINKER_SCRIPT): a kernel ELF linked at its
# physical base from an object library, with segments on 2 MiB boundaries.
function(add_kernel_elf name objects linker_script)
  add_executable(${name} $<TARGET_OBJECTS:${objects}>)
  set_target_properties(${name} PROPERTIES
    LINKER_LANGUAGE CXX SUFFIX .elf POSITION_INDEPENDENT_CODE OFF
    LINK_DEPENDS ${linker_script})
  target_link_options(${name} PRIVATE
    -nostdlib -static -Wl,--no-dynamic-linker -Wl,--build-id=none
    -Wl,-T,${linker_script}
    -Wl,-z,max-page-size=0x200000 -Wl,-z,noexecstack)
endfunction()
