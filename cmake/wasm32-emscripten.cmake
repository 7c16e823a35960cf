# WebAssembly (wasm32) build with Debian's emscripten (package emscripten,
# which uses Debian's clang, lld and binaryen and ships its system
# libraries prebuilt). Everything it needs to work offline is set here, for
# this build only, never in the user's home or environment:
# - its configuration is Debian's own (/usr/share/emscripten/.emscripten)
#   and its cache Debian's prebuilt, frozen one, named explicitly so that
#   an EM_CONFIG or EM_CACHE in the user's environment is not used;
# - its JavaScript optimiser needs acorn, which Debian installs for Node in
#   /usr/share/nodejs (NODE_PATH);
# - Node's own fetch is turned off when the test programs run, so that
#   emscripten's loader reads the .wasm file beside the program from disk
#   (with fetch on, Node 18 and later try to fetch a file path as a URL).
set(ZELK_EMSCRIPTEN_ROOT /usr/share/emscripten CACHE PATH "Debian's emscripten")
if(NOT EXISTS ${ZELK_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
  message(FATAL_ERROR "no emscripten in ${ZELK_EMSCRIPTEN_ROOT}: install the emscripten package (make deps)")
endif()
find_program(ZELK_NODE NAMES node nodejs REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELK_NODE} --no-experimental-fetch CACHE STRING
  "Node, for the test programs" FORCE)
# Archives are plain LLVM ones: emscripten's emar only hands them on.
find_program(CMAKE_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
set(EMSCRIPTEN_ROOT_PATH ${ZELK_EMSCRIPTEN_ROOT})
include(${ZELK_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)

set(zelk_emscripten_env ${CMAKE_COMMAND} -E env
  EM_CONFIG=${ZELK_EMSCRIPTEN_ROOT}/.emscripten
  EM_CACHE=${ZELK_EMSCRIPTEN_ROOT}/cache
  NODE_PATH=/usr/share/nodejs)
set(CMAKE_C_COMPILER_LAUNCHER ${zelk_emscripten_env})
set(CMAKE_CXX_COMPILER_LAUNCHER ${zelk_emscripten_env})
set(CMAKE_C_LINKER_LAUNCHER ${zelk_emscripten_env})
set(CMAKE_CXX_LINKER_LAUNCHER ${zelk_emscripten_env})

# SIMD128 everywhere, so that the lane kernel has its registers; never the
# relaxed-SIMD extension.
set(CMAKE_C_FLAGS_INIT "-msimd128")
set(CMAKE_CXX_FLAGS_INIT "-msimd128")
