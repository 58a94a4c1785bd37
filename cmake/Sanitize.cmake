# Checking builds, each in a build directory of its own (scripts/sanitize, scripts/fuzz):
#
#   KIVO_SANITIZE=address   every target with AddressSanitizer and UndefinedBehaviorSanitizer
#   KIVO_SANITIZE=thread    every target with ThreadSanitizer (run for the concurrent pieces)
#   KIVO_FUZZ=ON            clang only: the libraries with coverage for libFuzzer, ASan and UBSan, and the
#                           fuzz targets of fuzz/ (target kivo_fuzzers builds them all)
#
# Sanitized programs keep frame pointers and light debug info so that reports name files and lines.
set(KIVO_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan + UBSan) or thread (TSan)")
option(KIVO_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)

if(KIVO_SANITIZE STREQUAL "address")
  set(_kivo_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(KIVO_SANITIZE STREQUAL "thread")
  set(_kivo_sanitize_flags -fsanitize=thread)
elseif(NOT KIVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIVO_SANITIZE must be empty, address or thread, not ${KIVO_SANITIZE}")
endif()

if(KIVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIVO_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  if(KIVO_SANITIZE)
    message(FATAL_ERROR "KIVO_FUZZ brings its own sanitizers; leave KIVO_SANITIZE empty")
  endif()
  # Coverage for the fuzzer in every library; the fuzz targets add the libFuzzer main when linked.
  # clang 14 cannot emit the coverage tables of a coroutine together with UBSan's check of calls through
  # function pointers ("Cannot represent a difference across sections"), so that one check is left out.
  set(_kivo_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                           -fno-sanitize-recover=undefined)
endif()

if(_kivo_sanitize_flags)
  add_compile_options(${_kivo_sanitize_flags} -fno-omit-frame-pointer -g1)
  add_link_options(${_kivo_sanitize_flags})
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The g++-only warning switches of Kivo.cmake mean nothing to clang.
  add_compile_options(-Wno-unknown-warning-option)
endif()
