# Compiler settings of the fuzz build (-DSLATE_FUZZ=ON): clang 16 with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer on every
# library, so a finding inside product code is caught where it happens.
# Configured by scripts/fuzz in its own build folder (build-fuzz); the main
# build stays with gcc and never includes this file.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SLATE_FUZZ needs clang (scripts/fuzz configures clang-16)")
endif()
if(SLATE_SANITIZE)
  message(FATAL_ERROR "SLATE_FUZZ brings its own sanitizers; leave SLATE_SANITIZE off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined
  "SHELL:$<$<COMPILE_LANGUAGE:CXX>:-include ${CMAKE_CURRENT_LIST_DIR}/support/ConceptsLevel.h>")
add_link_options(-fsanitize=address,undefined)
