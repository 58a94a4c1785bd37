# The layout of kivo's code for a quick start.
#
# A short command (`kivo version`, `kivo hook`, `kivo contact list`) runs about 800 of the program's
# 12,000 functions. Left where the compiler and the archives put them, those functions are spread over
# the whole 4 MiB of code, and every 64 KiB of code first touched costs a page fault that maps sixteen
# pages (20 to 30 µs each on a virtual machine): about 36 faults before `kivo version` prints. Compiled
# one function to a section and linked with lld in the order of cmake/startup.order (the functions those
# commands run, common ones first), they sit together in a few hundred KiB: about 8 faults.
#
# cmake/startup.order is made by scripts/startup-order from the commands themselves; a function missing
# from it (new code) is only placed elsewhere, never left out, so a stale list costs speed, not
# correctness. Needs lld 15 or later (packed relative relocations, which the program also uses); without
# it kivo links as before.
#
#   kivo_startup_order_enable()    before the targets: one function to a section (call at top level)
#   kivo_startup_order(<target>)   link <target> with lld in that order

option(KIVO_STARTUP_ORDER "Lay out kivo's start-up code together (needs lld 15 or later)" ON)
set(KIVO_STARTUP_ORDER_FILE "${CMAKE_SOURCE_DIR}/cmake/startup.order")

function(kivo_startup_order_enable)
  set(_kivo_order_flags "")
  if(KIVO_STARTUP_ORDER)
    # Debian packages lld under the LLVM version's own directory; the newest one found is used.
    find_program(KIVO_LLD ld.lld
      PATHS /usr/lib/llvm-22/bin /usr/lib/llvm-19/bin /usr/lib/llvm-18/bin /usr/lib/llvm-17/bin
            /usr/lib/llvm-16/bin /usr/lib/llvm-15/bin
      NO_DEFAULT_PATH)
    if(KIVO_LLD)
      get_filename_component(_dir "${KIVO_LLD}" DIRECTORY)
      set(_flags "-B${_dir}" -fuse-ld=lld "-Wl,--symbol-ordering-file=${KIVO_STARTUP_ORDER_FILE}"
                 -Wl,--no-warn-symbol-ordering -Wl,-z,pack-relative-relocs)
      include(CheckCXXSourceCompiles)
      set(CMAKE_REQUIRED_LINK_OPTIONS ${_flags})
      check_cxx_source_compiles("int main() { return 0; }" KIVO_HAVE_LLD_ORDER)
      unset(CMAKE_REQUIRED_LINK_OPTIONS)
      if(KIVO_HAVE_LLD_ORDER)
        set(_kivo_order_flags ${_flags})
        add_compile_options(-ffunction-sections)
      endif()
    endif()
    if(NOT _kivo_order_flags)
      message(STATUS "kivo: lld 15 or later not found; kivo's start-up code is not laid out together")
    endif()
  endif()
  set(KIVO_STARTUP_ORDER_FLAGS "${_kivo_order_flags}" PARENT_SCOPE)
endfunction()

function(kivo_startup_order target)
  if(KIVO_STARTUP_ORDER_FLAGS)
    target_link_options(${target} PRIVATE ${KIVO_STARTUP_ORDER_FLAGS})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${KIVO_STARTUP_ORDER_FILE}")
  endif()
endfunction()
