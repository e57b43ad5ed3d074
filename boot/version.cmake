# The version text: release, builder identity, build tag, date. The identity
# is kept to the characters that the text's form allows (it sits in
# parentheses, one word, inside a C string), and the date follows
# SOURCE_DATE_EPOCH when it is set, so that one tree builds to one image.
set(BOOT_RELEASE 0.1.0)
cmake_host_system_information(RESULT boot_default_host QUERY HOSTNAME)
if(DEFINED ENV{USER})
  set(boot_default_user "$ENV{USER}")
else()
  set(boot_default_user builder)
endif()
set(BOOT_BUILD_USER "${boot_default_user}" CACHE STRING "Builder's name in the version text")
set(BOOT_BUILD_HOST "${boot_default_host}" CACHE STRING "Build host's name in the version text")

function(boot_version_word out value fallback)
  string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" word "${value}")
  if(word STREQUAL "")
    set(word ${fallback})
  endif()
  set(${out} ${word} PARENT_SCOPE)
endfunction()
boot_version_word(build_user "${BOOT_BUILD_USER}" builder)
boot_version_word(build_host "${BOOT_BUILD_HOST}" localhost)

string(TIMESTAMP build_date "%a %b %d %H:%M:%S UTC %Y" UTC)
set(BOOT_VERSION_TEXT "${BOOT_RELEASE} (${build_user}@${build_host}) #1 SMP ${build_date}")
set(BOOT_VERSION_DIR ${PROJECT_BINARY_DIR}/generated/version)
file(CONFIGURE OUTPUT ${BOOT_VERSION_DIR}/boot_version.h
     CONTENT "#define BOOT_VERSION_STRING \"${BOOT_VERSION_TEXT}\"\n")
file(CONFIGURE OUTPUT ${BOOT_VERSION_DIR}/version.txt CONTENT "${BOOT_VERSION_TEXT}")
