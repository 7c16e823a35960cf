# Windows builds made on Linux: the test programs run under Wine, in a
# prefix of their own inside the build folder, with Wine's debug output off.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
  return()
endif()

find_program(ZELK_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(ZELK_WINE NAMES wine64 wine REQUIRED)
find_program(ZELK_WINESERVER NAMES wineserver PATHS /usr/lib/wine /usr/lib64/wine REQUIRED)
find_program(ZELK_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)

set(ZELK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# No Mono or Gecko installer prompts; no display.
set(ZELK_WINE_ENV WINEPREFIX=${ZELK_WINEPREFIX} WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${ZELK_WINE_ENV} ${ZELK_WINE})

# The prefix is made once, before any test program first runs: its first
# start takes a few seconds and must not race with itself.
add_custom_command(OUTPUT ${ZELK_WINEPREFIX}/system.reg
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
  COMMAND ${CMAKE_COMMAND} -E env ${ZELK_WINE_ENV} ${ZELK_WINESERVER} --wait
  COMMENT "Creating the Wine prefix ${ZELK_WINEPREFIX}"
  VERBATIM)
add_custom_target(zelk_wineprefix DEPENDS ${ZELK_WINEPREFIX}/system.reg)
