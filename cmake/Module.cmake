# The effect's code and the loadable module built from it.

# The lane kernels are per architecture: SSE2 and AVX on x86-64, NEON on
# AArch64, SIMD128 on wasm32; any other target builds the scalar paths only.
if(EMSCRIPTEN)
  set(zelk_lane_sources lanes_simd128.cpp)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(zelk_lane_sources lanes_sse2.cpp lanes_avx.cpp)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(zelk_lane_sources lanes_neon.cpp)
else()
  set(zelk_lane_sources "")
endif()
list(TRANSFORM zelk_lane_sources PREPEND ${PROJECT_SOURCE_DIR}/lowpass/)
add_library(zelk_lowpass STATIC
  ${PROJECT_SOURCE_DIR}/lowpass/unit.cpp
  ${PROJECT_SOURCE_DIR}/lowpass/block.cpp
  ${PROJECT_SOURCE_DIR}/lowpass/callbacks.cpp
  ${PROJECT_SOURCE_DIR}/lowpass/isa.cpp
  ${zelk_lane_sources})
if(MINGW)
  # 64-bit Windows keeps the stack 16-byte aligned only, so a 32-byte AVX
  # register spilled with an aligned move could fault: encode them unaligned.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/lowpass/lanes_avx.cpp
    PROPERTIES COMPILE_OPTIONS "-Wa,-muse-unaligned-vector-move")
endif()
target_include_directories(zelk_lowpass PUBLIC ${PROJECT_SOURCE_DIR})
# The effect's code compiled once more without optimisation, whatever this
# build's level, so that every build with tests shows it still compiles at
# -O0 (the vector kernels must not rely on being inlined). Never linked.
if(ZELK_BUILD_TESTS AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  get_target_property(zelk_lowpass_sources zelk_lowpass SOURCES)
  add_library(zelk_lowpass_at_o0 OBJECT ${zelk_lowpass_sources})
  target_include_directories(zelk_lowpass_at_o0 PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(zelk_lowpass_at_o0 PRIVATE zelk_contract)
  target_compile_options(zelk_lowpass_at_o0 PRIVATE -O0 -fno-exceptions -fno-rtti)
endif()
target_link_libraries(zelk_lowpass PUBLIC zelk_contract)
set_target_properties(zelk_lowpass PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(zelk_lowpass PRIVATE -fno-exceptions -fno-rtti)

if(EMSCRIPTEN)
  # wasm32 has no dynamic loading: the module is a standalone .wasm file
  # that a JavaScript host instantiates (web/zelk.js). It exports the entry
  # point, its linear memory and function table (grown by the host for its
  # own set-parameter operation), and malloc and free, with which the host
  # places units and sample buffers in that memory. It imports nothing but
  # the notice that memory has grown.
  add_executable(dsp_lowpass_simple64 ${PROJECT_SOURCE_DIR}/plugin/entry.cpp)
  target_link_libraries(dsp_lowpass_simple64 PRIVATE zelk_lowpass)
  set_target_properties(dsp_lowpass_simple64 PROPERTIES SUFFIX ".wasm")
  target_compile_options(dsp_lowpass_simple64 PRIVATE -fno-exceptions -fno-rtti)
  target_link_options(dsp_lowpass_simple64 PRIVATE
    --no-entry -sSTANDALONE_WASM=1
    "-sEXPORTED_FUNCTIONS=_ZELKGetDSPDescriptionEx,_malloc,_free"
    -sALLOW_TABLE_GROWTH=1 -sALLOW_MEMORY_GROWTH=1
    -sINITIAL_MEMORY=1048576 -sTOTAL_STACK=65536
    -sERROR_ON_UNDEFINED_SYMBOLS=1)
  return()
endif()
add_library(dsp_lowpass_simple64 MODULE ${PROJECT_SOURCE_DIR}/plugin/entry.cpp)
target_link_libraries(dsp_lowpass_simple64 PRIVATE zelk_lowpass)
set_target_properties(dsp_lowpass_simple64 PROPERTIES
  PREFIX ""
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(dsp_lowpass_simple64 PRIVATE -fno-exceptions -fno-rtti)
if(NOT WIN32)
  # Export the entry point and nothing else; fail the link on any
  # unresolved symbol; record no library the module does not use.
  target_link_options(dsp_lowpass_simple64 PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/plugin/exports.map
    -Wl,--no-undefined -Wl,--as-needed)
  set_property(TARGET dsp_lowpass_simple64 APPEND PROPERTY
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/plugin/exports.map)
endif()
if(WIN32)
  # The module-definition file pins the export table: the library's own
  # name and the entry point, undecorated, by name, and nothing else.
  target_sources(dsp_lowpass_simple64 PRIVATE ${PROJECT_SOURCE_DIR}/plugin/dsp_lowpass_simple64.def)
  target_link_options(dsp_lowpass_simple64 PRIVATE -static -Wl,--no-undefined)
endif()
