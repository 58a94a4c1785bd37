# What `cmake --install build [--prefix P]` puts where (P is /usr/local by default), and the Debian
# package built from the same install by `cpack -G DEB` (scripts/package):
#
#   P/bin/kivo
#   P/<libdir>/kivo/libkivo-grpc.so                 the gRPC transports, opened by kivo on first use
#                                                   (<libdir> is lib under /usr/local, and Debian's
#                                                   multiarch directory under /usr)
#   P/<libdir>/kivo/libkivo-curl.so                 kivo's own HTTP-only libcurl, opened on the first
#                                                   request (when built: cmake/BundledCurl.cmake)
#   P/share/man/man1/kivo.1                         the manual page, written at build time from the
#                                                   command tree (tools/distfiles)
#   P/share/bash-completion/completions/kivo        bash-completion loads it on first use of kivo
#   P/share/zsh/site-functions/_kivo                in zsh's fpath under /usr/local; under /usr, where
#                                                   Debian's zsh does not look, share/zsh/vendor-completions
#   P/share/fish/vendor_completions.d/kivo.fish     fish loads it on first use of kivo
#
# The test agent and kivo's static libraries are build and test tools; they are not installed.
include(GNUInstallDirs)
# Installing copies what was built and builds nothing: `cpack` would otherwise build every target,
# the whole test suite included, before packaging. scripts/package builds what is installed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS kivo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kivo_grpc_module LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kivo)
install(FILES "${KIVO_DISTFILES_DIR}/kivo.1" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${KIVO_DISTFILES_DIR}/kivo.bash"
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME kivo)
install(FILES "${KIVO_DISTFILES_DIR}/kivo.fish" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
# The prefix is only known when installing (--prefix, or the package's /usr), so the zsh directory is
# chosen then.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_kivo_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions\")
  else()
    set(_kivo_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${_kivo_zsh_dir}\" TYPE FILE FILES \"${KIVO_DISTFILES_DIR}/_kivo\")
")

# ---- the Debian package ------------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VENDOR "kivo")
set(CPACK_PACKAGE_CONTACT "kivo developers <kivo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for A2A (Agent2Agent) agents")
set(CPACK_PACKAGE_DESCRIPTION
  "kivo finds A2A agents, reads their Agent Cards, sends them messages, follows their tasks and manages
push-notification configurations and the credentials agents ask for, over JSON-RPC, HTTP+JSON and gRPC.")
set(CPACK_GENERATOR DEB)
# Install under /usr with DESTDIR, so the install step sees the package's real prefix (see the zsh
# directory above).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The dependencies are those of the shared libraries kivo and its gRPC module link (dpkg-shlibdeps):
# the C library for kivo, which has PCRE2, yaml-cpp and the C++ runtime linked in; gRPC, protobuf,
# abseil and the C++ runtime for the module. libcurl and OpenSSL's libcrypto are opened on first use
# rather than linked (commands that make no request never load them), so dpkg-shlibdeps cannot see
# them: they are named here. kivo's own libcurl, when the build made one (cmake/BundledCurl.cmake), is
# in the package and links OpenSSL, nghttp2, libidn2 and zlib, which dpkg-shlibdeps finds; the system's
# libcurl stays a dependency, for a kivo built without it. libsecret is opened the same way, only for
# --oauth-store keychain, so it is recommended rather than required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88), libssl3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, man-db")
include(CPack)
