# add_boot_image(NAME KERNEL <elf> [DEPENDS <targets>...] [TRUNCATE_MEMBER <bytes>])
#
# The whole chain for one kernel: gzip member -> kernel constants -> head
# assembled with them and the member -> pm.elf -> build checks -> pm.bin ->
# composed image file ${PROJECT_BINARY_DIR}/images/NAME.img. Creates the
# custom target NAME (part of `all`) and sets NAME_IMAGE (global property and
# cache-internal variable) to the image path.
#
# TRUNCATE_MEMBER cuts that many bytes off the end of the member, for tests of
# damaged images; the builder is told so that it does not refuse it.
#
# Inputs of other stages, set by their directories before this runs:
#   target image_builder (tools/image_builder, or IMAGE_BUILDER_COMMAND),
#   global properties BOOT_REFUSAL_BIN, BOOT_SETUP_ELF, BOOT_SETUP_BIN,
#   BOOT_VERSION_FILE (paths) and BOOT_SETUP_TARGETS (targets producing them).

function(add_boot_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "KERNEL;TRUNCATE_MEMBER" "DEPENDS")
  if(NOT arg_KERNEL)
    message(FATAL_ERROR "add_boot_image(${name}): KERNEL is required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_boot_image(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()

  set(head_dir ${PROJECT_SOURCE_DIR}/boot/head)
  set(dir ${PROJECT_BINARY_DIR}/images/${name}.d)
  set(image ${PROJECT_BINARY_DIR}/images/${name}.img)
  file(MAKE_DIRECTORY ${dir})

  if(DEFINED IMAGE_BUILDER_COMMAND)
    set(builder ${IMAGE_BUILDER_COMMAND})
    set(builder_dep "")
  else()
    set(builder $<TARGET_FILE:image_builder>)
    set(builder_dep image_builder)
  endif()

  # 1. The gzip member (optionally cut short).
  set(member ${dir}/kernel.gz)
  set(packed ${member})
  set(damaged "")
  if(arg_TRUNCATE_MEMBER)
    set(packed ${dir}/kernel.full.gz)
  endif()
  add_custom_command(
    OUTPUT ${packed}
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${arg_KERNEL} ${packed}
    DEPENDS ${arg_KERNEL} ${arg_DEPENDS}
    COMMENT "Packing the kernel of ${name}"
    VERBATIM)
  if(arg_TRUNCATE_MEMBER)
    add_custom_command(
      OUTPUT ${member}
      COMMAND head -c -${arg_TRUNCATE_MEMBER} ${packed} > ${member}
      DEPENDS ${packed}
      COMMENT "Cutting ${arg_TRUNCATE_MEMBER} bytes off the member of ${name}")
    set(damaged --damaged-member)
  endif()

  # 2. Constants that depend on the member; the builder refuses a kernel it
  #    cannot place.
  set(constants ${dir}/kernel_constants.h)
  add_custom_command(
    OUTPUT ${constants}
    COMMAND ${builder} kernel-constants --kernel ${arg_KERNEL} --member ${member}
            --out ${constants} ${damaged}
    DEPENDS ${member} ${arg_KERNEL} ${builder_dep}
    COMMENT "Kernel constants of ${name}"
    VERBATIM)
  add_custom_target(${name}_constants DEPENDS ${constants})

  # 3. The head, assembled with this kernel's constants and member.
  set(MEMBER ${member})
  configure_file(${head_dir}/packed_member.S.in ${dir}/packed_member.S @ONLY)
  add_freestanding_objects(${name}_head 64
    ${head_dir}/head.S ${head_dir}/relocated_tail.S ${dir}/packed_member.S)
  target_include_directories(${name}_head PRIVATE ${dir} ${BOOT_GENERATED_INCLUDE_DIR})
  target_compile_options(${name}_head PRIVATE -Wa,--noexecstack)
  set_source_files_properties(${dir}/packed_member.S PROPERTIES OBJECT_DEPENDS "${member};${constants}")
  add_dependencies(${name}_head ${name}_constants asm_offsets)

  # 4. Link at 0 with relocations kept for the check.
  set(pm_elf ${dir}/pm.elf)
  set(pm_bin ${dir}/pm.bin)
  set(pm_ld ${PROJECT_SOURCE_DIR}/boot/pm.ld)
  set(decompressor_objects $<TARGET_PROPERTY:decompressor_fs64,INTERFACE_SOURCES>)
  set(efi_objects $<TARGET_PROPERTY:efi_stub_fs64,INTERFACE_SOURCES>)
  add_custom_command(
    OUTPUT ${pm_elf}
    COMMAND ${CMAKE_LINKER} -m elf_x86_64 -static -nostdlib --no-dynamic-linker
            --build-id=none -z noexecstack --no-warn-rwx-segments --emit-relocs
            -T ${pm_ld} -Map ${dir}/pm.map -o ${pm_elf}
            $<TARGET_OBJECTS:${name}_head> $<TARGET_OBJECTS:head_cpu_check_blob>
            ${decompressor_objects} ${efi_objects}
    DEPENDS ${pm_ld} $<TARGET_OBJECTS:${name}_head> $<TARGET_OBJECTS:head_cpu_check_blob>
            ${decompressor_objects} ${efi_objects} ${name}_head head_cpu_check_blob
            decompressor_fs64 efi_stub_fs64
    COMMENT "Linking the protected-mode program of ${name}"
    COMMAND_EXPAND_LISTS
    VERBATIM)

  # 5. Build checks, then the loaded part as raw bytes. A failed check removes
  #    pm.bin, so the image is never composed from a faulty program.
  add_custom_command(
    OUTPUT ${pm_bin}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${pm_elf} ${pm_bin}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check_pm.py
            --objdump ${CMAKE_OBJDUMP} --readelf ${CMAKE_READELF}
            program --elf ${pm_elf} --bin ${pm_bin}
            --layout ${BOOT_ASM_OFFSETS_HEADER} --constants ${constants}
            --objects64 $<TARGET_OBJECTS:${name}_head> $<TARGET_OBJECTS:head_cpu_check_blob>
                        ${decompressor_objects} ${efi_objects}
            --objects-efi ${efi_objects}
    DEPENDS ${pm_elf} ${constants} ${PROJECT_SOURCE_DIR}/tools/check_pm.py
    COMMENT "Checking the protected-mode program of ${name}"
    COMMAND_EXPAND_LISTS
    VERBATIM)

  # 6. The image file.
  get_property(refusal GLOBAL PROPERTY BOOT_REFUSAL_BIN)
  get_property(setup_elf GLOBAL PROPERTY BOOT_SETUP_ELF)
  get_property(setup_bin GLOBAL PROPERTY BOOT_SETUP_BIN)
  get_property(version GLOBAL PROPERTY BOOT_VERSION_FILE)
  get_property(setup_targets GLOBAL PROPERTY BOOT_SETUP_TARGETS)
  set(missing "")
  foreach(v refusal setup_elf setup_bin version setup_targets)
    if(NOT ${v})
      list(APPEND missing ${v})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "add_boot_image(${name}): the setup stage has not published ${missing}")
  endif()
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${builder} compose --refusal ${refusal} --setup-elf ${setup_elf}
            --setup-bin ${setup_bin} --pm-elf ${pm_elf} --pm-bin ${pm_bin}
            --kernel ${arg_KERNEL} --member ${member} --version-file ${version}
            --out ${image} ${damaged}
    DEPENDS ${pm_bin} ${pm_elf} ${member} ${arg_KERNEL} ${refusal} ${setup_elf}
            ${setup_bin} ${version} ${setup_targets} ${builder_dep}
    COMMENT "Composing ${name}.img"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})

  set_property(GLOBAL PROPERTY ${name}_IMAGE ${image})
  set(${name}_IMAGE ${image} CACHE INTERNAL "Image file of ${name}")
endfunction()
