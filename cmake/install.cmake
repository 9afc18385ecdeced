# What `cmake --install` puts on a machine, and the Debian package made of it (`cpack -G DEB`):
#   lib/brisel/                 the three programs side by side (each finds the others beside itself)
#   bin/brisel                  a link to lib/brisel/Brisel Launcher, the program a user starts
#   share/applications/         the menu entry, which also handles brisel:// links
#   share/icons/hicolor/        the icon at the theme's sizes
#   share/metainfo/             the AppStream description
#   share/man/man1/             a page for each program (gzipped)
#   share/doc/brisel/           the copyright file and the changelog (gzipped)
# Nothing else the build makes (stand-ins, benchmarks, test programs) is installed.
include(GNUInstallDirs)

set(BRISEL_PROGRAM_DIR "lib/brisel")
install(TARGETS brisel-client-runtime brisel-launcher brisel_renderer brisel-keeper RUNTIME DESTINATION ${BRISEL_PROGRAM_DIR})
install(CODE "
  set(bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${bindir}\")
  file(CREATE_LINK \"../${BRISEL_PROGRAM_DIR}/Brisel Launcher\" \"\${bindir}/brisel\" SYMBOLIC)
  message(STATUS \"Installing: \${bindir}/brisel -> ../${BRISEL_PROGRAM_DIR}/Brisel Launcher\")
")

install(FILES ${PROJECT_SOURCE_DIR}/data/app.brisel.client.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${PROJECT_SOURCE_DIR}/data/app.brisel.client.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/data/app.brisel.client.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/data/app.brisel.client.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/data/icons/hicolor/${size}x${size}/apps/app.brisel.client.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# Man pages and the changelog are installed gzipped (-n: no name or time in the header, so that
# the same sources make the same package).
configure_file(${PROJECT_SOURCE_DIR}/data/doc/changelog.in ${CMAKE_BINARY_DIR}/data/changelog @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/data/doc/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brisel)
find_program(BRISEL_GZIP gzip REQUIRED)
set(brisel_gzipped
    "${PROJECT_SOURCE_DIR}/data/man/brisel.1|${CMAKE_INSTALL_MANDIR}/man1/brisel.1.gz"
    "${PROJECT_SOURCE_DIR}/data/man/brisel-client-runtime.1|${CMAKE_INSTALL_MANDIR}/man1/brisel-client-runtime.1.gz"
    "${PROJECT_SOURCE_DIR}/data/man/brisel_renderer.1|${CMAKE_INSTALL_MANDIR}/man1/brisel_renderer.1.gz"
    "${CMAKE_BINARY_DIR}/data/changelog|${CMAKE_INSTALL_DATADIR}/doc/brisel/changelog.gz")
foreach(pair ${brisel_gzipped})
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  install(CODE "
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${target}\")
    get_filename_component(folder \"\${target}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${folder}\")
    message(STATUS \"Installing: \${target}\")
    execute_process(COMMAND \"${BRISEL_GZIP}\" -9 -n -c \"${source}\" OUTPUT_FILE \"\${target}\"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"gzip failed on ${source}\")
    endif()
  ")
endforeach()

set(CPACK_PACKAGE_NAME "brisel")
set(CPACK_PACKAGE_VENDOR "Brisel")
set(CPACK_PACKAGE_CONTACT "Brisel <support@brisel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keep, check, hand off and render FL Studio projects")
# Lines under 80 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Brisel keeps a library of FL Studio projects, examines them with Project
Doctor, packages them to open on another machine, hands end-to-end encrypted
revisions to other producers and devices, has projects rendered on another
user's machine and renders projects locally into verified stems.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries the programs link, found by dpkg-shlibdeps; what they start or speak to
# beside them: the Secret Service for the keyring, the WebRTC elements of GStreamer for
# peer-to-peer handoffs and Xvfb for a local freeze's hidden display. (Pages and folders open
# through GIO, which needs no xdg-open.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gnome-keyring | kwalletmanager | keepassxc, gstreamer1.0-plugins-bad, gstreamer1.0-nice, gstreamer1.0-plugins-good, xvfb")
# The programs are packaged without their symbols.
set(CPACK_STRIP_FILES ON)
include(CPack)
