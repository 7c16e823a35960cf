# Included from tests/CMakeLists.txt in the Windows build.

# Every test program starts under Wine only once its prefix exists.
if(TARGET zelk_wineprefix)
  add_dependencies(zelk_module_tests zelk_wineprefix)
  add_dependencies(zelk_host_tests zelk_wineprefix)
endif()

# The DLL's export table and imports, read back from the file itself.
set(check_module -DOBJDUMP=${ZELK_OBJDUMP}
    -P ${PROJECT_SOURCE_DIR}/cmake/CheckWindowsModule.cmake)
add_test(NAME module_exports_windows
  COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:dsp_lowpass_simple64> ${check_module})

# The check itself refuses DLLs that are wrong in one way each.
foreach(flaw IMPORT FMA)
  string(TOLOWER ${flaw} lower)
  add_library(flawed_dll_${lower} MODULE windows/flawed_dll.cpp)
  target_include_directories(flawed_dll_${lower} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(flawed_dll_${lower} PRIVATE FLAW_${flaw})
  set_target_properties(flawed_dll_${lower} PROPERTIES
    PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fakes)
endforeach()
target_link_libraries(flawed_dll_import PRIVATE user32)
target_compile_options(flawed_dll_fma PRIVATE -mfma -ffp-contract=fast)

set(refusals
  "misnamed|$<TARGET_FILE:fake_module_good>|dsp_lowpass_simple64.dll|is named 'fake_module_good.dll', want 'dsp_lowpass_simple64.dll'"
  "wrong_export|$<TARGET_FILE:fake_module_no_export>|fake_module_no_export.dll|are \\[SomethingElse\\] \\(1 addresses\\), want \\[ZELKGetDSPDescriptionEx\\]"
  "user32_import|$<TARGET_FILE:flawed_dll_import>|flawed_dll_import.dll|imports USER32.dll, which is neither"
  "fused_multiply_add|$<TARGET_FILE:flawed_dll_fma>|flawed_dll_fma.dll|holds a fused multiply-add:.*vfn?m")
foreach(refusal IN LISTS refusals)
  string(REPLACE "|" ";" fields "${refusal}")
  list(GET fields 0 case)
  list(GET fields 1 file)
  list(GET fields 2 table_name)
  list(GET fields 3 reason)
  add_test(NAME module_check_refuses_${case}
    COMMAND ${CMAKE_COMMAND} -DMODULE=${file} -DNAME=${table_name} ${check_module})
  set_tests_properties(module_check_refuses_${case} PROPERTIES PASS_REGULAR_EXPRESSION "${reason}")
endforeach()
