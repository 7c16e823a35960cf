# ZELK_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report fails the run); =thread with
# ThreadSanitizer. Empty builds without.
set(ZELK_SANITIZE "" CACHE STRING "Sanitizers to build with: address (with undefined) or thread")
if(ZELK_SANITIZE STREQUAL "address")
  set(zelk_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(ZELK_SANITIZE STREQUAL "thread")
  set(zelk_sanitize_flags -fsanitize=thread)
elseif(NOT ZELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELK_SANITIZE must be address, thread or empty, not '${ZELK_SANITIZE}'")
endif()
if(zelk_sanitize_flags)
  add_compile_options(${zelk_sanitize_flags} -fno-omit-frame-pointer)
  add_link_options(${zelk_sanitize_flags})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++'s flow analysis sees the sanitizers' instrumentation and reports
    # values in the standard library as maybe uninitialized; the plain
    # builds keep the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# ZELK_FUZZ=ON (clang, with ZELK_SANITIZE=address) adds libFuzzer's
# coverage instrumentation to everything and builds the fuzz target.
option(ZELK_FUZZ "Build the libFuzzer target (clang)" OFF)
if(ZELK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
