# Install layout beyond the binary, and the Debian package.
#
#   cmake --install build --prefix /usr/local
#   cmake --build build --target package      # build/teska-media_0.1.0_amd64.deb

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/teska-media.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/host-notes.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/examples/host.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "teska-media")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "teska-media developers")
set(CPACK_PACKAGE_CONTACT "teska-media developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "media worker that renders JSON timelines to H.264/AAC MP4 with ffmpeg")
# One line per source line, as the control file wants its long description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "teska-media is started by a host process once per render attempt. It reads a JSON"
  "render manifest on standard input, assembles the clips into one MP4 by driving"
  "ffmpeg, reports every step as one JSON event per line on standard output, checks"
  "the frame count of the result with ffprobe and only then renames it onto the"
  "output path.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "teska-media developers")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
# teska-media_0.1.0_amd64.deb, the name Debian's own tools would give it.
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")

# With dpkg-dev present the C and C++ runtime dependencies get their exact
# minimum versions; without it the package still names them.
find_program(TESKA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TESKA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
