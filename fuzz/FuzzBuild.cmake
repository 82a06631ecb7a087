# Settings of a build that makes the libFuzzer targets (-DSLATE_FUZZ=ON):
# clang 16 with AddressSanitizer and UndefinedBehaviorSanitizer
# (SLATE_SANITIZE) everywhere, and libFuzzer's coverage instrumentation on
# every library (slate_library adds it), so a finding inside product code is
# caught where it happens. The libraries are compiled once: the test programs
# link them as they are (the sanitizer runtime answers the coverage hooks),
# the fuzz targets link them with libFuzzer. scripts/test configures this in
# build-asan/.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SLATE_FUZZ needs clang (scripts/test configures clang-16)")
endif()
if(NOT SLATE_ASAN)
  message(FATAL_ERROR "SLATE_FUZZ needs SLATE_SANITIZE=ON (the fuzz targets run under ASan and UBSan)")
endif()
set(SLATE_LIBRARY_OPTIONS -fsanitize=fuzzer-no-link)
