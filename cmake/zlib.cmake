# zlib's inflater, from Debian's source package (fetched at configure time,
# pinned and checksummed by the script), compiled twice: freestanding for the
# image and normally for the host tests.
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
  ${ZLIB_SRC_DIR}/inflate.c ${ZLIB_SRC_DIR}/inffast.c ${ZLIB_SRC_DIR}/inftrees.c)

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
