# kivo's own libcurl: libkivo-curl.so, beside kivo in the build tree and under <libdir>/kivo once
# installed, opened on the first request instead of the system's libcurl.so.4 (see
# src/protocol/http/curl_loader.cpp).
#
# Why: Debian's libcurl is built for every protocol it knows, and opening it loads 33 shared libraries
# (OpenSSL and GnuTLS, LDAP, Kerberos, SSH, RTMP, PSL...), about 12 ms and 440 page faults on the first
# request of every command that makes one. The same source built for HTTP and HTTPS only, with OpenSSL
# linked in, loads nghttp2, libidn2 (with libunistring) and zlib: `kivo send -a` about 11 ms sooner.
# OpenSSL goes in from Debian's libssl-dev archives because the shared libcrypto alone costs about
# 3.5 ms to load (4.7 MB, thousands of symbol relocations); linked in with its symbols kept private
# (--exclude-libs) and the library's relocations packed, the loader has almost nothing to resolve.
#
# It is Debian's source of the installed libcurl4, upstream release plus Debian's patches and security
# fixes (scripts/curl-source fetches it, scripts/setup.sh runs that), and Debian's OpenSSL of the
# installed libssl-dev. Both versions name the library's build directory, so the first build after a
# libcurl4 or OpenSSL update builds it again with the fixes.
#
# Built: HTTP/1.1 and HTTP/2 over TLS (OpenSSL), proxies, Unix sockets, IPv6, international domain
# names (libidn2), compressed responses (zlib), the threaded resolver. Left out: every other protocol,
# cookies, netrc (kivo sets neither), brotli and zstd encodings, GSS-API and LDAP.
#
# Without the fetched source (no network when setting up, or -DKIVO_BUNDLED_CURL=OFF) nothing is built
# and kivo opens the system's libcurl, which behaves the same and only loads slower.
#
#   kivo_bundled_curl()   define target kivo_curl, which builds the library, and its install rule;
#                         sets KIVO_BUNDLED_CURL_BUILT when it does (call before the targets that
#                         depend on it)

option(KIVO_BUNDLED_CURL "Build kivo's own HTTP-only libcurl from Debian's curl source (scripts/curl-source)" ON)

function(kivo_bundled_curl)
  if(NOT KIVO_BUNDLED_CURL)
    return()
  endif()
  find_program(KIVO_DPKG_QUERY dpkg-query)
  if(NOT KIVO_DPKG_QUERY)
    message(STATUS "kivo's own libcurl: no dpkg-query; kivo uses the system's libcurl")
    return()
  endif()
  execute_process(COMMAND "${KIVO_DPKG_QUERY}" -W -f=\${Version} libcurl4
    OUTPUT_VARIABLE _version RESULT_VARIABLE _rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${KIVO_DPKG_QUERY}" -W -f=\${Version} libssl-dev
    OUTPUT_VARIABLE _sslVersion ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_source "${CMAKE_SOURCE_DIR}/.cache/curl/${_version}/source")
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_source}/CMakeLists.txt")
    message(STATUS "kivo's own libcurl: no source for libcurl4 ${_version} (scripts/curl-source fetches it); "
                   "kivo uses the system's libcurl")
    return()
  endif()
  message(STATUS "kivo's own libcurl: from Debian's curl ${_version} and OpenSSL ${_sslVersion}")
  set(_linkFlags "-Wl,--exclude-libs,ALL -Wl,--gc-sections -Wl,-O1")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KIVO_CURL_HAVE_RELR)
  if(KIVO_CURL_HAVE_RELR)
    string(APPEND _linkFlags " -Wl,-z,pack-relative-relocs")
  endif()
  string(MAKE_C_IDENTIFIER "curl-${_version}-openssl-${_sslVersion}" _buildName)

  include(ExternalProject)
  set(_output "${CMAKE_BINARY_DIR}/libkivo-curl.so")
  ExternalProject_Add(kivo_curl
    SOURCE_DIR "${_source}"
    PREFIX "${CMAKE_BINARY_DIR}/curl/${_buildName}"
    BINARY_DIR "${CMAKE_BINARY_DIR}/curl/${_buildName}/build"
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
      -DCURL_ENABLE_EXPORT_TARGET=OFF -DPICKY_COMPILER=OFF
      -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
      -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NETRC=ON
      -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON "-DCMAKE_SHARED_LINKER_FLAGS=${_linkFlags}"
      -DUSE_NGHTTP2=ON -DUSE_LIBIDN2=ON -DCURL_ZLIB=ON -DENABLE_UNIX_SOCKETS=ON
      -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
    BUILD_COMMAND "${CMAKE_COMMAND}" --build <BINARY_DIR> --target libcurl
    # The library's file name carries its version; the symbolic link names the one just built.
    INSTALL_COMMAND "${CMAKE_COMMAND}" -E copy <BINARY_DIR>/lib/libcurl.so "${_output}"
    BUILD_BYPRODUCTS "${_output}"
    EXCLUDE_FROM_ALL ON
    LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
  include(GNUInstallDirs)
  install(FILES "${_output}" DESTINATION ${CMAKE_INSTALL_LIBDIR}/kivo)
  set(KIVO_BUNDLED_CURL_BUILT ON PARENT_SCOPE)
  set(KIVO_BUNDLED_CURL_FILE "${_output}" PARENT_SCOPE)
endfunction()
