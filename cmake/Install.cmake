# What `cmake --install` puts where (`make install` runs it on a build
# configured with the chosen prefix). Other folders add their own install()
# rules; the install manifest lists whatever every rule installed, and
# `make uninstall` removes exactly that.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The module's folder. The tool looks for its module beside itself and in
# ../lib/zelk, so this stays lib/zelk whatever the platform's libdir is.
set(ZELK_INSTALL_MODULEDIR lib/zelk)
set(ZELK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zelk)
set(ZELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelk)

install(TARGETS dsp_lowpass_simple64
  LIBRARY DESTINATION ${ZELK_INSTALL_MODULEDIR}
  RUNTIME DESTINATION ${ZELK_INSTALL_MODULEDIR})

if(TARGET zelk-host)
  install(TARGETS zelk-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Headers for module authors (the contract records and the export macro)
# and for hosts (the reference host library), under include/zelk/ in the
# folders they are included by.
install(FILES ${PROJECT_SOURCE_DIR}/host/contract.h DESTINATION ${ZELK_INSTALL_INCLUDEDIR}/host)
install(FILES ${PROJECT_SOURCE_DIR}/plugin/export.h DESTINATION ${ZELK_INSTALL_INCLUDEDIR}/plugin)
install(FILES ${PROJECT_SOURCE_DIR}/hostlib/host.h ${PROJECT_SOURCE_DIR}/hostlib/loader.h
  DESTINATION ${ZELK_INSTALL_INCLUDEDIR}/hostlib)

# The host library for find_package(zelk): targets zelk::host and
# zelk::contract, and ZELK_MODULE_DIR, the installed module's folder.
set_target_properties(zelk_host PROPERTIES EXPORT_NAME host)
set_target_properties(zelk_contract PROPERTIES EXPORT_NAME contract)
set_target_properties(zelk_text PROPERTIES EXPORT_NAME text)
install(TARGETS zelk_host zelk_contract zelk_text EXPORT zelk-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${ZELK_INSTALL_INCLUDEDIR})
install(EXPORT zelk-targets NAMESPACE zelk:: DESTINATION ${ZELK_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelk-config.cmake.in
  ${PROJECT_BINARY_DIR}/install/zelk-config.cmake
  INSTALL_DESTINATION ${ZELK_INSTALL_CMAKEDIR}
  PATH_VARS ZELK_INSTALL_MODULEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/zelk-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/zelk-config.cmake
  ${PROJECT_BINARY_DIR}/install/zelk-config-version.cmake
  DESTINATION ${ZELK_INSTALL_CMAKEDIR})

# The same for pkg-config: `pkg-config --cflags --libs zelk-host`.
if(NOT WIN32)
  set(ZELK_PC_DL "")
  if(CMAKE_DL_LIBS)
    set(ZELK_PC_DL -l${CMAKE_DL_LIBS})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zelk-host.pc.in ${PROJECT_BINARY_DIR}/install/zelk-host.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/zelk-host.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The manual page, made by help2man from the tool's own --help and
# --version, each command's --help, and the sections in
# tools/zelk-host/zelk-host.h2m. It needs to run the tool, so it is left
# out of cross builds and sanitizer builds.
find_program(ZELK_HELP2MAN help2man)
if(TARGET zelk-host AND ZELK_HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND NOT ZELK_SANITIZE)
  set(man_page ${PROJECT_BINARY_DIR}/man/zelk-host.1)
  set(man_sections ${PROJECT_SOURCE_DIR}/tools/zelk-host/zelk-host.h2m)
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:zelk-host> -DSECTIONS=${man_sections}
            -DINCLUDE=${PROJECT_BINARY_DIR}/man/zelk-host.h2m -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMAND ${ZELK_HELP2MAN} --no-info --section=1
            "--name=describe, run and measure ZELK DSP modules"
            --include=${PROJECT_BINARY_DIR}/man/zelk-host.h2m --output=${man_page}
            $<TARGET_FILE:zelk-host>
    DEPENDS zelk-host ${man_sections} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMENT "Writing the zelk-host manual page"
    VERBATIM)
  add_custom_target(zelk_man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
