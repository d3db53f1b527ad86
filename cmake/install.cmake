# Installs the library (static, or shared with its versioned names) with its public headers, a
# CMake package (zipwriter::zipwriter, carrying its zlib dependency), a pkg-config file, the
# programs and the man pages. The build tree is a CMake package too: zipwriter_DIR=BUILD_DIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZIPWRITER_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zipwriter)

install(TARGETS zipwriter EXPORT zipwriterTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zipwriterTargets NAMESPACE zipwriter:: DESTINATION ${ZIPWRITER_CMAKEDIR})
export(EXPORT zipwriterTargets NAMESPACE zipwriter::
       FILE ${PROJECT_BINARY_DIR}/zipwriterTargets.cmake)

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
# the static library does, so with only that installed zlib is a plain requirement.
get_target_property(zipwriter_type zipwriter TYPE)
if(zipwriter_type STREQUAL "SHARED_LIBRARY")
  set(ZIPWRITER_PC_REQUIRES "Requires.private: zlib")
else()
  set(ZIPWRITER_PC_REQUIRES "Requires: zlib")
endif()
configure_file(cmake/zipwriter.pc.in ${PROJECT_BINARY_DIR}/zipwriter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zipwriter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
