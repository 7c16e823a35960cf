# Usage: cmake -DMODULE=path [-DNM=nm] [-DOBJDUMP=objdump] -P CheckModuleExports.cmake
# Fails unless the module's dynamic symbol table defines exactly one
# function, the entry point; it needs only the C and C++ runtimes; it has
# no start-up code of its own; and its code holds no fused multiply-add
# instruction (x86-64 or AArch64). A cross build passes its own binutils.
if(NOT NM)
  set(NM nm)
endif()
if(NOT OBJDUMP)
  set(OBJDUMP objdump)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "ZELKGetDSPDescriptionEx")
  message(FATAL_ERROR "exports of ${MODULE} are [${names}], want [ZELKGetDSPDescriptionEx]")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" lib "${entry}")
  if(NOT lib MATCHES "^(libc\\.so|libm\\.so|libstdc\\+\\+\\.so|libgcc_s\\.so)")
    message(FATAL_ERROR "${MODULE} needs ${lib} at load time")
  endif()
endforeach()
message(STATUS "${MODULE}: exports [${names}], needs [${needed}]")

# No code of the module's own runs at load or unload: the start-up tables
# hold only the C runtime's single frame_dummy / __do_global_dtors_aux entry.
execute_process(COMMAND ${OBJDUMP} -h ${MODULE} OUTPUT_VARIABLE sections)
foreach(table init_array fini_array ctors dtors)
  string(REGEX MATCH "\\.${table} +([0-9a-f]+)" found "${sections}")
  if(found)
    math(EXPR bytes "0x${CMAKE_MATCH_1}")
    if(bytes GREATER 8)
      message(FATAL_ERROR "${MODULE} has start-up code of its own (.${table} holds ${bytes} bytes)")
    endif()
  endif()
endforeach()

# The arithmetic is separate multiplies and adds: no vfmadd/vfnmsub... on
# x86-64, no fmla/fmls/fmadd/fmsub/fnmadd/fnmsub on AArch64.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${MODULE} OUTPUT_VARIABLE code RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d failed on ${MODULE}")
endif()
string(REGEX MATCH "[ \t](v?fn?m(add|sub)[0-9a-z]*|fml[as])[ \t][^\n]*" fused "${code}")
if(fused)
  # The reason on one unbroken line, then a failed run.
  message(NOTICE "${MODULE} holds a fused multiply-add: ${fused}")
  message(FATAL_ERROR "module check failed")
endif()
