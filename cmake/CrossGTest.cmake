# GoogleTest for the cross builds (64-bit Windows, 64-bit ARM Linux),
# compiled from Debian's sources (libgtest-dev ships them) with the cross
# compiler, since no build of it for those targets is installed. Its own
# warnings are not ours to fail on.
set(ZELK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${ZELK_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in ${ZELK_GTEST_SOURCE_DIR}: install libgtest-dev")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# On Windows GoogleTest keeps to Windows' own thread and lock calls, not
# the pthreads that MinGW offers beside them; wasm32 programs run on one
# thread.
if(WIN32 OR EMSCRIPTEN)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
endif()
add_subdirectory(${ZELK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main)
  get_target_property(options ${target} COMPILE_OPTIONS)
  list(REMOVE_ITEM options -Werror)
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}")
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} ALIAS ${target})
  endif()
endforeach()
