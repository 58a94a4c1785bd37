# Helpers that keep each module's CMakeLists.txt to a few lines.
#
#   kivo_library(<name> SOURCES a.cpp b.cpp DEPS kivo_base ...)
#     a static library "kivo_<name>"; headers are included as "<folder under src>/<file>.hpp"
#     (for example #include "base/errors.hpp", #include "protocol/model/task.hpp").
#   kivo_test(<name> SOURCES a_test.cpp DEPS kivo_base ... [LABELS unit|integration])
#     a GoogleTest executable "test_<name>" run through CTest with the shared test main, which points
#     HOME and the XDG and catalog directories at a fresh temporary directory and sets KIVO_BINARY,
#     KIVO_TESTAGENT and KIVO_SOURCE_DIR to the built programs and the source tree.

function(kivo_library name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kivo_${name} STATIC ${K_SOURCES})
  target_include_directories(kivo_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(kivo_${name} PUBLIC ${K_DEPS})
endfunction()

function(kivo_test name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${K_SOURCES})
  target_include_directories(test_${name} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(test_${name} PRIVATE ${K_DEPS} kivo_testsupport GTest::gtest GTest::gmock)
  if(NOT K_LABELS)
    set(K_LABELS unit)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${K_LABELS}" TIMEOUT 300)
endfunction()
