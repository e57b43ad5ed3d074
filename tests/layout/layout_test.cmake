# add_image_layout_test(NAME IMAGE [DEPENDS <target>] [DAMAGED_MEMBER])
#
# Registers two ctest tests for a built image file:
#   NAME            the independent layout check of the file;
#   NAME_selftest   the checker's own test: damaged copies of the file must be
#                   refused (skipped for DAMAGED_MEMBER images).
# IMAGE is a variable holding the image path (e.g. bootimage_IMAGE) or a path.
# DEPENDS names the target that builds the image; it has to exist, and the
# tests are reported as not run while its file is missing.
set(IMAGE_LAYOUT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(add_image_layout_test name image)
  cmake_parse_arguments(PARSE_ARGV 2 arg "DAMAGED_MEMBER" "" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_image_layout_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(DEFINED ${image})
    set(path ${${image}})
  else()
    set(path ${image})
  endif()
  foreach(t IN LISTS arg_DEPENDS)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "add_image_layout_test(${name}): no target ${t}")
    endif()
  endforeach()

  set(damaged "")
  if(arg_DAMAGED_MEMBER)
    set(damaged --damaged-member)
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${IMAGE_LAYOUT_TEST_DIR}/check_image.py ${path} ${damaged})
  set_tests_properties(${name} PROPERTIES LABELS "layout;builder" REQUIRED_FILES ${path} TIMEOUT 60)
  if(NOT arg_DAMAGED_MEMBER)
    add_test(NAME ${name}_selftest
      COMMAND ${Python3_EXECUTABLE} ${IMAGE_LAYOUT_TEST_DIR}/check_image_selftest.py ${path})
    set_tests_properties(${name}_selftest PROPERTIES LABELS "layout;builder" REQUIRED_FILES ${path} TIMEOUT 120)
  endif()
endfunction()
