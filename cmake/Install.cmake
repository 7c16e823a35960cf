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

# The same for pkg-config: `pkg-config --cflags --libs zelk-host`. Its
# prefix is found from the file's own folder, so that an installed tree
# works from wherever it is (cmake --install --prefix, a copy, DESTDIR).
if(NOT WIN32)
  set(ZELK_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH ZELK_PC_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
    string(REGEX REPLACE "/$" "" ZELK_PC_PREFIX "${ZELK_PC_PREFIX}")
    set(ZELK_PC_PREFIX "\${pcfiledir}/${ZELK_PC_PREFIX}")
  endif()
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
# tools/zelk-host/zelk-host.h2m (its FILES filled in here). It needs to
# run the tool, so it is left out of cross builds and sanitizer builds.
find_program(ZELK_HELP2MAN help2man)
if(TARGET zelk-host AND ZELK_HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND NOT ZELK_SANITIZE)
  set(man_page ${PROJECT_BINARY_DIR}/man/zelk-host.1)
  # FILES names what this build installs, where it installs it.
  set(ZELK_MAN_FILES "")
  function(zelk_man_file path text)
    set(ZELK_MAN_FILES "${ZELK_MAN_FILES}.TP\n.I ${path}\n${text}\n" PARENT_SCOPE)
  endfunction()
  set(prefix ${CMAKE_INSTALL_PREFIX})
  zelk_man_file(${CMAKE_INSTALL_FULL_BINDIR}/zelk-host "The tool.")
  zelk_man_file(${prefix}/${ZELK_INSTALL_MODULEDIR}/$<TARGET_FILE_NAME:dsp_lowpass_simple64>
    "The lowpass module, which the tool loads by default.")
  zelk_man_file(${CMAKE_INSTALL_FULL_INCLUDEDIR}/zelk/
    "Headers for module authors (host/contract.h, plugin/export.h) and for\nhosts (hostlib/host.h, hostlib/loader.h).")
  zelk_man_file(${CMAKE_INSTALL_FULL_LIBDIR}/libzelk_host.a "The reference host library.")
  zelk_man_file(${CMAKE_INSTALL_FULL_LIBDIR}/cmake/zelk/
    "Its CMake package, for\n.BR find_package(zelk) .")
  zelk_man_file(${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig/zelk-host.pc
    "Its pkg-config file, for\n.BR \"pkg-config zelk-host\" .")
  if(TARGET zelk_lv2_bridge)
    zelk_man_file(${prefix}/lib/lv2/dsp_lowpass_simple64.lv2/ "The module as an LV2 plugin bundle.")
    zelk_man_file(${prefix}/lib/ladspa/dsp_lowpass_simple64_ladspa.so "The module as a LADSPA plugin library.")
    zelk_man_file(${prefix}/${ZELK_INSTALL_MODULEDIR}/bridges/
      "The bare bridges\n.B zelk-host bundle\nbuilds plugins from.")
  endif()
  if(TARGET zelk_python)
    zelk_man_file(${prefix}/${ZELK_PYTHON_INSTALL_DIR}/zelk/ "The Python package.")
  endif()
  zelk_man_file(${CMAKE_INSTALL_FULL_MANDIR}/man1/zelk-host.1 "This page.")
  configure_file(${PROJECT_SOURCE_DIR}/tools/zelk-host/zelk-host.h2m ${PROJECT_BINARY_DIR}/man/sections.h2m.in @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/man/sections.h2m INPUT ${PROJECT_BINARY_DIR}/man/sections.h2m.in)
  set(man_sections ${PROJECT_BINARY_DIR}/man/sections.h2m)
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:zelk-host> -DSECTIONS=${man_sections}
            -DINCLUDE=${PROJECT_BINARY_DIR}/man/zelk-host.h2m -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMAND ${ZELK_HELP2MAN} --no-info --section=1
            "--name=describe, run and measure ZELK DSP modules"
            --include=${PROJECT_BINARY_DIR}/man/zelk-host.h2m --output=${man_page}
            $<TARGET_FILE:zelk-host>
    DEPENDS zelk-host ${man_sections} ${PROJECT_SOURCE_DIR}/tools/zelk-host/zelk-host.h2m
            ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMENT "Writing the zelk-host manual page"
    VERBATIM)
  add_custom_target(zelk_man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
