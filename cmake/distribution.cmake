# What an installed telvor-cli consists of, and its Debian package.
#
# The manual page and the completion scripts are generated at build time by the built binary
# from its own command tree (cmake/generate_docs.cmake), so the help, the completions and the
# page cannot drift apart. `cmake --install` lays them out where man and the shells look for
# them; `scripts/package` turns the same layout into a .deb with CPack.

include(GNUInstallDirs)

set(TELVOR_SHARE_DIR ${CMAKE_BINARY_DIR}/share)
set(TELVOR_MAN_PAGE ${TELVOR_SHARE_DIR}/man/man1/telvor-cli.1)
set(TELVOR_BASH_COMPLETION ${TELVOR_SHARE_DIR}/bash-completion/completions/telvor-cli)
set(TELVOR_ZSH_COMPLETION ${TELVOR_SHARE_DIR}/zsh/vendor-completions/_telvor-cli)
set(TELVOR_FISH_COMPLETION ${TELVOR_SHARE_DIR}/fish/vendor_completions.d/telvor-cli.fish)

add_custom_command(
  OUTPUT ${TELVOR_MAN_PAGE} ${TELVOR_BASH_COMPLETION} ${TELVOR_ZSH_COMPLETION}
         ${TELVOR_FISH_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:telvor-cli> -DOUTPUT_DIR=${TELVOR_SHARE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/generate_docs.cmake
  DEPENDS telvor-cli ${CMAKE_SOURCE_DIR}/cmake/generate_docs.cmake
  COMMENT "Generating the manual page and shell completions from the command tree"
  VERBATIM)
add_custom_target(telvor_docs ALL
  DEPENDS ${TELVOR_MAN_PAGE} ${TELVOR_BASH_COMPLETION} ${TELVOR_ZSH_COMPLETION}
          ${TELVOR_FISH_COMPLETION})

install(FILES ${TELVOR_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TELVOR_BASH_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${TELVOR_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${TELVOR_FISH_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(licence LICENSE LICENSE.md COPYING)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${licence})
    install(FILES ${CMAKE_SOURCE_DIR}/${licence} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()

# The Debian package. Runtime dependencies are computed by dpkg-shlibdeps from the libraries the
# binary links, so they follow the build machine's Debian release instead of a hand-kept list.
set(TELVOR_PACKAGE_MAINTAINER "telvor-cli maintainers <telvor-cli@telvor.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvor-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Telvor)
set(CPACK_PACKAGE_CONTACT ${TELVOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Telvor knowledge server")
set(CPACK_PACKAGE_DESCRIPTION
    "telvor-cli asks the Telvor knowledge server questions and searches company knowledge from the terminal. One-shot commands (ask, search, agents, validate-config) serve AI coding agents and scripts with documented exit codes; chat is a full-screen terminal chat, and serve offers it to remote users over SSH.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Directories the package shares with the system stay owned by their packages: dpkg removes
# only what this package brought.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# `scripts/package` builds before it packs; CPack itself must not rebuild the tree (the packaging
# test packs a build tree that other tests are running from).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
