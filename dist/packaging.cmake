# The Debian package of sentrel: `cpack -G DEB` in a build directory configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does both).
set(SENTREL_MAINTAINER "sentrel maintainers <sentrel-maintainers@example.org>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME sentrel)
set(CPACK_PACKAGE_VENDOR "sentrel")
set(CPACK_PACKAGE_CONTACT "${SENTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console monitor of Notes servers, with alerts")
# The extended description as Debian wants it: lines of at most 80 columns (CPack indents
# each with one blank), an empty line between paragraphs.
set(CPACK_PACKAGE_DESCRIPTION
    "sentrel watches a group of Notes servers listed in a monitoring database:\n\
every check cycle it probes each server, times its answer, reads the\n\
statistics asked for, writes its findings back into the server's document\n\
and raises alerts (an agent and a command file) when a server is down or a\n\
statistic crosses its target.\n\
\n\
The package holds the monitor, the administrator's tool sentrel-admin, the\n\
stand-in server farm notes-sim and a systemd unit sentrel@.service, one\n\
instance per database; and the status page sentrel-web, a read-only web page\n\
of the servers' states, with its unit sentrel-web.service (not enabled).")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SENTREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the binaries link (libsqlite3, libstdc++, libc) become Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the system user with useradd (package passwd, always installed).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# A monitoring database may live in PostgreSQL (section [databases] of notes.conf), shared by
# several monitors; the file store needs nothing more.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/dist/postinst;${PROJECT_SOURCE_DIR}/dist/prerm;${PROJECT_SOURCE_DIR}/dist/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
