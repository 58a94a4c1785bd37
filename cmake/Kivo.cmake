# Helpers that keep each module's CMakeLists.txt to a few lines.
#
#   kivo_library(<name> SOURCES a.cpp b.cpp DEPS kivo_base ...)
#     a static library "kivo_<name>"; headers are included as "<folder under src>/<file>.hpp"
#     (for example #include "base/errors.hpp", #include "protocol/model/task.hpp").
#   kivo_test(<name> SOURCES a_test.cpp DEPS kivo_base ... [LABELS unit|integration])
#     a GoogleTest executable "test_<name>" run through CTest with the shared test main, which points
#     HOME and the XDG and catalog directories at a fresh temporary directory and sets KIVO_BINARY,
#     KIVO_TESTAGENT and KIVO_SOURCE_DIR to the built programs and the source tree.

# Build time on two cores: the sources of one target are compiled in batches (unity builds), so the
# heavy headers (nlohmann::json, GoogleTest, cpp-httplib, gRPC) are parsed once per batch instead of once
# per file; and test code, whose speed does not matter, is compiled without optimisation. The libraries
# the tests exercise are the optimised ones kivo itself links.
set(KIVO_UNITY_BATCH 8)
# In a batch every source is an included file, so g++ takes a class of one source that holds a type
# from that source's anonymous namespace (coroutine frames do) for a header class with internal-linkage
# members. That warning is about headers shared between translation units; here it says nothing.
add_compile_options(-Wno-subobject-linkage)

# Test-only code: unity batches and no optimisation.
function(kivo_test_code target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIVO_UNITY_BATCH})
  target_compile_options(${target} PRIVATE -O0)
endfunction()

function(kivo_library name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kivo_${name} STATIC ${K_SOURCES})
  set_target_properties(kivo_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIVO_UNITY_BATCH})
  target_include_directories(kivo_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(kivo_${name} PUBLIC ${K_DEPS})
endfunction()

function(kivo_test name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${K_SOURCES})
  target_include_directories(test_${name} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(test_${name} PRIVATE ${K_DEPS} kivo_testsupport GTest::gtest GTest::gmock)
  kivo_test_code(test_${name})
  if(NOT K_LABELS)
    set(K_LABELS unit)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${K_LABELS}" TIMEOUT 300)
endfunction()
