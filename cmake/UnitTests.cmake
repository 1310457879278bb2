# GoogleTest for the unit tests, and add_unit_test() to register them.
#
# Native builds use Debian's GoogleTest and register each test case with
# CTest. A cross-build compiles GoogleTest from Debian's sources for the
# target and registers each test program as one CTest test, which CTest runs
# through CMAKE_CROSSCOMPILING_EMULATOR (wine for Windows).
include(GoogleTest)

if(CMAKE_CROSSCOMPILING)
  set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

if(CMAKE_CROSSCOMPILING AND WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/Wine.cmake)
endif()

function(add_unit_test target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    if(WIN32)
      run_under_wine(${target})
    endif()
  else()
    gtest_discover_tests(${target})
  endif()
endfunction()
