# Installs the library with its public headers, a CMake package (zipwriter::zipwriter, carrying
# its zlib dependency), a pkg-config file, the programs and the man pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZIPWRITER_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zipwriter)

install(TARGETS zipwriter EXPORT zipwriterTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zipwriterTargets NAMESPACE zipwriter:: DESTINATION ${ZIPWRITER_CMAKEDIR})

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
configure_file(cmake/zipwriter.pc.in ${PROJECT_BINARY_DIR}/zipwriter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zipwriter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES docs/man/zipwriter.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
if(ZIPWRITER_BUILD_TOOLS)
  install(TARGETS arrivalwindow eventlines julianday zipstream
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/man/arrivalwindow.1 docs/man/eventlines.1 docs/man/julianday.1
                docs/man/zipstream.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
