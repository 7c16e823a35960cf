# The wasm32 build's tests. Under Node (CMake's cross-compiling emulator):
# the module's block paths against the scalar model and the pinned digest,
# with the module's code linked into the test program (wasm32 has no
# dynamic loading), and each filter path forced in turn. In headless
# Chromium: the page renders a file through the module's .wasm and the
# JavaScript host, bit for bit as the native tool does.

# Test programs read files through Node (the module file they name, the
# fixtures), throw as the native ones do, and grow their memory as needed.
set(zelk_wasm_test_link -fexceptions -sNODERAWFS=1 -sALLOW_MEMORY_GROWTH=1 -sEXIT_RUNTIME=1
  -sTOTAL_STACK=1048576)

add_executable(zelk_module_tests
  module/block_test.cpp
  module/pinned_output_test.cpp
  module/offset_sign_test.cpp
  ${PROJECT_SOURCE_DIR}/plugin/entry.cpp)
target_include_directories(zelk_module_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelk_module_tests PRIVATE zelk_lowpass zelk_host GTest::gtest GTest::gtest_main)
target_compile_options(zelk_module_tests PRIVATE -fexceptions)
target_link_options(zelk_module_tests PRIVATE ${zelk_wasm_test_link})
target_compile_definitions(zelk_module_tests PRIVATE
  ZELK_DEFAULT_MODULE="$<TARGET_FILE:dsp_lowpass_simple64>")
add_dependencies(zelk_module_tests dsp_lowpass_simple64)
gtest_discover_tests(zelk_module_tests TEST_PREFIX module. DISCOVERY_TIMEOUT 60)

add_executable(zelk_filter_path_tests paths/isa_paths_test.cpp)
target_include_directories(zelk_filter_path_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelk_filter_path_tests PRIVATE zelk_lowpass zelk_host GTest::gtest GTest::gtest_main)
target_compile_options(zelk_filter_path_tests PRIVATE -fexceptions)
target_link_options(zelk_filter_path_tests PRIVATE ${zelk_wasm_test_link})
gtest_discover_tests(zelk_filter_path_tests TEST_PREFIX lowpass. DISCOVERY_TIMEOUT 60)

# The module's .wasm: what it exports and imports, and no fused or relaxed
# instruction in its code (read with binaryen's disassembler).
find_program(ZELK_WASM_DIS wasm-dis REQUIRED)
add_test(NAME wasm_module_check
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:dsp_lowpass_simple64> -DWASM_DIS=${ZELK_WASM_DIS}
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckWasmModule.cmake)
# The check refuses a module whose code holds a relaxed fused multiply-add.
add_executable(fused_wasm_module wasm/fused_module.cpp)
set_target_properties(fused_wasm_module PROPERTIES SUFFIX ".wasm"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakes)
target_compile_options(fused_wasm_module PRIVATE -mrelaxed-simd)
target_link_options(fused_wasm_module PRIVATE --no-entry -sSTANDALONE_WASM=1
  "-sEXPORTED_FUNCTIONS=_ZELKGetDSPDescriptionEx,_fused,_malloc,_free")
add_test(NAME module.wasm_module_check_refuses_fused_multiply_add
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:fused_wasm_module> -DWASM_DIS=${ZELK_WASM_DIS}
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckWasmModule.cmake)
set_tests_properties(module.wasm_module_check_refuses_fused_multiply_add PROPERTIES
  PASS_REGULAR_EXPRESSION "instruction:[ \n]+f32x4\\.relaxed_fma")

# Stand-in modules broken one way each (tests/hostlib/fake_module.cpp), as
# .wasm files, for the JavaScript host's refusals. (The kinds that point
# the host at unmapped low addresses have no wasm32 counterpart: every
# address below the memory's size is readable there.)
set(zelk_wasm_fakes "")
foreach(kind IN ITEMS good no_export null_read small_unit huge_unit huge_count unterminated_name
    unterminated_parameter long_description bad_callback control_text create_fails set_fails read_fails)
  add_executable(fake_wasm_${kind} hostlib/fake_module.cpp)
  target_include_directories(fake_wasm_${kind} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(fake_wasm_${kind} PROPERTIES OUTPUT_NAME ${kind} SUFFIX ".wasm"
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakes)
  string(TOUPPER ${kind} upper)
  if(NOT kind STREQUAL "good")
    target_compile_definitions(fake_wasm_${kind} PRIVATE FAKE_${upper})
  endif()
  set(entry _ZELKGetDSPDescriptionEx)
  if(kind STREQUAL "no_export")
    set(entry _SomethingElse)
  endif()
  target_link_options(fake_wasm_${kind} PRIVATE --no-entry -sSTANDALONE_WASM=1
    "-sEXPORTED_FUNCTIONS=${entry},_malloc,_free" -sALLOW_TABLE_GROWTH=1 -sALLOW_MEMORY_GROWTH=1)
  list(APPEND zelk_wasm_fakes fake_wasm_${kind})
endforeach()

# The JavaScript host on the module's .wasm under Node: the descriptor as
# it reads it, units, parameters and the pinned digest through its blocks;
# and on the stand-ins.
add_test(NAME web.js_host COMMAND ${ZELK_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/wasm/js_host_test.mjs)
set_tests_properties(web.js_host PROPERTIES ENVIRONMENT
  "ZELK_WASM_MODULE=${ZELK_WEB_DIR}/dsp_lowpass_simple64.wasm;ZELK_WEB_DIR=${ZELK_WEB_DIR};ZELK_WASM_FAKES=${CMAKE_CURRENT_BINARY_DIR}/fakes")

# The page in headless Chromium against the native tool, which the ci
# preset builds (make test builds it first). Debian's selenium is for
# Debian's Python, whatever python3 comes first on the PATH.
set(ZELK_NATIVE_TOOL ${PROJECT_SOURCE_DIR}/build/ci/bin/zelk-host CACHE FILEPATH
  "zelk-host built for this machine, whose output the page must match")
find_program(ZELK_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME web.page_in_chromium
  COMMAND ${ZELK_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/wasm/browser_test.py
          --web ${ZELK_WEB_DIR} --tool ${ZELK_NATIVE_TOOL} --fakes ${CMAKE_CURRENT_BINARY_DIR}/fakes
          --out ${CMAKE_BINARY_DIR}/browser-test)
set_tests_properties(web.page_in_chromium PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
