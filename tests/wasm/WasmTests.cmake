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
gtest_discover_tests(zelk_module_tests DISCOVERY_TIMEOUT 60)

add_executable(zelk_filter_path_tests paths/isa_paths_test.cpp)
target_include_directories(zelk_filter_path_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelk_filter_path_tests PRIVATE zelk_lowpass zelk_host GTest::gtest GTest::gtest_main)
target_compile_options(zelk_filter_path_tests PRIVATE -fexceptions)
target_link_options(zelk_filter_path_tests PRIVATE ${zelk_wasm_test_link})
gtest_discover_tests(zelk_filter_path_tests DISCOVERY_TIMEOUT 60)
