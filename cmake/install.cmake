# Installs the library (static, or shared with its versioned names) with its public headers, a
# CMake package (zipwriter::zipwriter, carrying its zlib dependency), a pkg-config file, the
# programs and the man pages. The build tree is a CMake package too: zipwriter_DIR=BUILD_DIR.
#
# A static and a shared build may be installed into one prefix, in either order and however
# soon after each other: every file both install is the same bytes from either (headers, man
# pages, the package's config and version files), the export files are the kind's own
# (zipwriterTargets-static.cmake, zipwriterTargets-shared.cmake), and zipwriter.pc is written
# at install time for what the prefix then holds. An install never skips a file of the other
# kind as up to date, which a shared file name allowed when both were configured within the
# same second.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZIPWRITER_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zipwriter)
get_target_property(zipwriter_type zipwriter TYPE)
if(zipwriter_type STREQUAL "SHARED_LIBRARY")
  set(zipwriter_kind shared)
  set(zipwriter_otherkind static)
else()
  set(zipwriter_kind static)
  set(zipwriter_otherkind shared)
endif()

install(TARGETS zipwriter EXPORT zipwriterTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zipwriterTargets NAMESPACE zipwriter:: DESTINATION ${ZIPWRITER_CMAKEDIR}
        FILE zipwriterTargets-${zipwriter_kind}.cmake)
# A build tree reconfigured for the other kind keeps no export file of the kind it left.
file(REMOVE ${PROJECT_BINARY_DIR}/zipwriterTargets-${zipwriter_otherkind}.cmake)
export(EXPORT zipwriterTargets NAMESPACE zipwriter::
       FILE ${PROJECT_BINARY_DIR}/zipwriterTargets-${zipwriter_kind}.cmake)

configure_package_config_file(cmake/zipwriterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zipwriterConfig.cmake INSTALL_DESTINATION ${ZIPWRITER_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zipwriterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zipwriterConfig.cmake
              ${PROJECT_BINARY_DIR}/zipwriterConfigVersion.cmake
        DESTINATION ${ZIPWRITER_CMAKEDIR})

# The prefix is found from the .pc file's own place, so that `cmake --install --prefix`
# anywhere yields a working file.
file(RELATIVE_PATH ZIPWRITER_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
set(ZIPWRITER_PC_PREFIX "\${pcfiledir}/${ZIPWRITER_PC_UP}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZIPWRITER_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZIPWRITER_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZIPWRITER_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZIPWRITER_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A program linking the shared library needs no -lz of its own (Requires.private); one linking
# the static library does, so with only that installed zlib is a plain requirement. -lzipwriter
# takes the shared library wherever it lies beside the static one, so once the prefix holds it
# the file takes its form, whichever kind is installed last.
set(ZIPWRITER_PC_REQUIRES "Requires.private: zlib")
configure_file(cmake/zipwriter.pc.in ${PROJECT_BINARY_DIR}/zipwriter-shared.pc @ONLY)
set(ZIPWRITER_PC_REQUIRES "Requires: zlib")
configure_file(cmake/zipwriter.pc.in ${PROJECT_BINARY_DIR}/zipwriter-static.pc @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(zipwriter_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(zipwriter_pc_libdir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()
# Written, not copied: a copy is skipped when the file in place looks up to date.
install(CODE "
  set(libdir \"\$ENV{DESTDIR}${zipwriter_pc_libdir}\")
  set(form static)
  if(EXISTS \"\${libdir}/libzipwriter.so\")
    set(form shared)
  endif()
  file(READ \"${PROJECT_BINARY_DIR}/zipwriter-\${form}.pc\" content)
  message(STATUS \"Installing: \${libdir}/pkgconfig/zipwriter.pc (\${form} library)\")
  file(MAKE_DIRECTORY \"\${libdir}/pkgconfig\")
  file(WRITE \"\${libdir}/pkgconfig/zipwriter.pc\" \"\${content}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${libdir}/pkgconfig/zipwriter.pc\")
")

# One page per call: each name in zipwriter(3)'s NAME section gets a page that sources it, so
# that `man zs_writeentry` finds the description.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/docs/man/zipwriter.3)
file(READ docs/man/zipwriter.3 ZIPWRITER_MAN3)
string(REGEX MATCH "\n\\.SH NAME\n[^\\]*" ZIPWRITER_MAN3_NAMES "${ZIPWRITER_MAN3}")
string(REGEX MATCHALL "zs_[a-z0-9_]+" ZIPWRITER_MAN3_NAMES "${ZIPWRITER_MAN3_NAMES}")
file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/man3)
foreach(call IN LISTS ZIPWRITER_MAN3_NAMES)
  file(WRITE ${PROJECT_BINARY_DIR}/man3/${call}.3 ".so man3/zipwriter.3\n")
endforeach()
install(FILES docs/man/zipwriter.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(DIRECTORY ${PROJECT_BINARY_DIR}/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
if(ZIPWRITER_BUILD_TOOLS)
  install(TARGETS arrivalwindow eventlines julianday zipstream
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/man/arrivalwindow.1 docs/man/eventlines.1 docs/man/julianday.1
                docs/man/zipstream.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
