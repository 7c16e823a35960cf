# Usage: cmake -DMODULE=path.wasm -DWASM_DIS=wasm-dis -P CheckWasmModule.cmake
# Fails unless the module's .wasm exports the entry point, its memory and
# function table, malloc and free (and nothing but emscripten's own
# reactor and stack functions beside them), imports nothing but the notice
# that memory has grown, and its code holds no fused or relaxed
# instruction (relaxed SIMD's multiply-adds, or any other).
execute_process(COMMAND ${WASM_DIS} ${MODULE} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wasm-dis failed on ${MODULE}")
endif()
string(REGEX MATCH "[a-z0-9]+x[0-9]+\\.relaxed[a-z_.]*|f(32|64)x[0-9]+\\.(qfma|qfms|fma|fms)" fused "${text}")
if(fused)
  message(FATAL_ERROR "${MODULE} holds a fused or relaxed instruction: ${fused}")
endif()
string(REGEX MATCHALL "\\(export \"[^\"]+\"" exports "${text}")
list(TRANSFORM exports REPLACE "\\(export \"([^\"]+)\"" "\\1")
list(SORT exports)
set(wanted ZELKGetDSPDescriptionEx __errno_location __indirect_function_table _initialize
  free malloc memory stackAlloc stackRestore stackSave)
list(SORT wanted)
if(NOT exports STREQUAL wanted)
  message(FATAL_ERROR "exports of ${MODULE} are [${exports}], want [${wanted}]")
endif()
string(REGEX MATCHALL "\\(import \"[^\"]+\" \"[^\"]+\"" imports "${text}")
list(TRANSFORM imports REPLACE "\\(import \"([^\"]+)\" \"([^\"]+)\"" "\\1.\\2")
if(NOT imports STREQUAL "env.emscripten_notify_memory_growth")
  message(FATAL_ERROR "imports of ${MODULE} are [${imports}], want [env.emscripten_notify_memory_growth]")
endif()
string(REGEX MATCHALL "f32x4\\.(add|mul)" vector "${text}")
list(LENGTH vector count)
if(count EQUAL 0)
  message(FATAL_ERROR "${MODULE} holds no SIMD128 float arithmetic: the lane kernel is missing")
endif()
message(STATUS "${MODULE}: exports and imports as wanted, ${count} SIMD128 adds and multiplies, none fused")
