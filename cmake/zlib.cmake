# zlib's inflater and its CRC-32 (for the member's trailer), from Debian's
# source package (fetched at configure time, pinned and checksummed by the
# script), compiled twice: freestanding for the image and normally for the
# host tests.
# ZLIB_ROOT_DIR may name an unpacked tree of another build (the reproducibility
# test builds twice without fetching again).
if(NOT ZLIB_ROOT_DIR)
  set(ZLIB_ROOT_DIR ${PROJECT_BINARY_DIR}/_deps/zlib)
endif()
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-zlib.sh ${ZLIB_ROOT_DIR}
  RESULT_VARIABLE zlib_fetch_result)
if(NOT zlib_fetch_result EQUAL 0)
  message(FATAL_ERROR "fetching the zlib source package failed")
endif()
set(ZLIB_SRC_DIR ${ZLIB_ROOT_DIR}/src)
set(ZLIB_INFLATE_SOURCES
  ${ZLIB_SRC_DIR}/inflate.c ${ZLIB_SRC_DIR}/inffast.c ${ZLIB_SRC_DIR}/inftrees.c
  ${ZLIB_SRC_DIR}/crc32.c)
# Z_SOLO leaves zlib without its 32- and 64-bit types, and its CRC-32 then goes
# byte by byte; with them it takes eight bytes a step. Unrolled, its table
# steps run nearly twice as fast. Integer code only, on the host as well, so
# the benchmark times what the image runs.
set_source_files_properties(${ZLIB_SRC_DIR}/crc32.c PROPERTIES
  COMPILE_DEFINITIONS "Z_U4=unsigned;Z_U8=unsigned long"
  COMPILE_OPTIONS "-funroll-loops;-mgeneral-regs-only")

if(NOT BOOT_FUZZ)
  add_freestanding_objects(zlib_fs64 64 ${ZLIB_INFLATE_SOURCES})
  target_compile_definitions(zlib_fs64 PRIVATE Z_SOLO Z_PREFIX)
  target_compile_options(zlib_fs64 PRIVATE -w)
endif()

add_library(zlib_inflate_host STATIC ${ZLIB_INFLATE_SOURCES})
target_compile_definitions(zlib_inflate_host PRIVATE Z_SOLO Z_PREFIX)
target_include_directories(zlib_inflate_host PRIVATE ${ZLIB_SRC_DIR})
target_compile_options(zlib_inflate_host PRIVATE -w)
set_target_properties(zlib_inflate_host PROPERTIES POSITION_INDEPENDENT_CODE ON)
