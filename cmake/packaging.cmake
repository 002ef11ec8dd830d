# Install layout beyond the binary, and the Debian package.
#
#   cmake --install build --prefix /usr/local
#   cmake --build build --target package      # build/teska-media_0.1.0_amd64.deb
#   lintian build/teska-media_0.1.0_amd64.deb  # scripts/package-check.sh runs it

# Debian wants the man page and the changelog compressed, without a time stamp
# in the gzip header, so that two builds of one tree give the same package.
find_program(TESKA_GZIP gzip REQUIRED)
set(TESKA_GZIPPED)
foreach(pair "docs/teska-media.1:teska-media.1.gz" "cmake/debian/changelog:changelog.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}
                     COMMAND ${TESKA_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${source}
                             > ${CMAKE_CURRENT_BINARY_DIR}/${target}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND TESKA_GZIPPED ${CMAKE_CURRENT_BINARY_DIR}/${target})
endforeach()
add_custom_target(teska_compressed_docs ALL DEPENDS ${TESKA_GZIPPED})

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/teska-media.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# docs/manifest.schema.json links to the Python kit's copy: install the file.
file(REAL_PATH ${CMAKE_CURRENT_SOURCE_DIR}/docs/manifest.schema.json TESKA_SCHEMA)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
              ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/host-notes.md
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/farm.md
              ${TESKA_SCHEMA}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The farm pieces keep the checkout's layout under /usr/share/teska-media, so
# that each finds the others as it does in a checkout: submit.sh the host one
# folder above its own, the host the Python kit in python/ beside examples/.
set(TESKA_SHARE ${CMAKE_INSTALL_DATADIR}/teska-media)
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/examples/host.py DESTINATION ${TESKA_SHARE}/examples)
foreach(folder slurm container kubernetes batch)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/examples/${folder}/
          DESTINATION ${TESKA_SHARE}/examples/${folder} USE_SOURCE_PERMISSIONS)
endforeach()
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python/teska_media
        DESTINATION ${TESKA_SHARE}/python PATTERN __pycache__ EXCLUDE)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "teska-media")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "teska-media developers")
# Whoever builds the package for a studio names themselves here.
set(TESKA_PACKAGE_MAINTAINER "teska-media developers <maintainers@teska-media.example>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TESKA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "media worker that renders JSON timelines to H.264/AAC MP4 with ffmpeg")
# One line per source line, as the control file wants its long description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "teska-media is started by a host process once per render attempt. It reads"
  "a JSON render manifest on standard input, assembles the clips into one MP4"
  "by driving ffmpeg, reports every step as one JSON event per line on standard"
  "output, checks the frame count of the result with ffprobe and only then"
  "renames it onto the output path.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESKA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# python3 runs the example host that the Slurm scripts use; the worker itself
# needs only ffmpeg.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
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
