# The sanitizer options every program of a sanitizer build starts with
# (cmake/SanitizerDefaults.cpp): linked into each executable of the tree, so
# ctest, the scripts and a program run by hand all get the same ones.

# The symbolizer that reads what this compiler writes: llvm-symbolizer of
# the compiler's own version (Debian's llvm-NN package, which scripts/setup
# installs), else any. Looked up on every configure, so installing it later
# takes effect at the next one.
function(slate_find_symbolizer)
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
  unset(SLATE_SYMBOLIZER CACHE)
  find_program(SLATE_SYMBOLIZER NAMES llvm-symbolizer-${major} llvm-symbolizer
    HINTS /usr/lib/llvm-${major}/bin
    DOC "llvm-symbolizer for the sanitizers' reports")
  if(NOT SLATE_SYMBOLIZER)
    message(WARNING "No llvm-symbolizer found: sanitizer reports will show bare addresses "
      "(install llvm-${major}; scripts/setup does)")
  elseif(NOT SLATE_SYMBOLIZER MATCHES "llvm-${major}|symbolizer-${major}$")
    message(STATUS "Sanitizer reports are symbolized by ${SLATE_SYMBOLIZER}, not by llvm-${major}'s own")
  endif()
endfunction()

# Every executable target under `dir`, recursively.
function(slate_executables result dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    slate_executables(below ${subdirectory})
    list(APPEND found ${below})
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# Call once every target exists.
function(slate_add_sanitizer_defaults)
  slate_find_symbolizer()
  add_library(slate_sanitizer_defaults OBJECT ${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp)
  set_target_properties(slate_sanitizer_defaults PROPERTIES UNITY_BUILD OFF)
  if(SLATE_SYMBOLIZER)
    target_compile_definitions(slate_sanitizer_defaults PRIVATE SLATE_SYMBOLIZER="${SLATE_SYMBOLIZER}")
  endif()
  slate_executables(programs ${PROJECT_SOURCE_DIR})
  foreach(program IN LISTS programs)
    # A program built for another sanitizer than the tree's (test_media_tsan
    # in the AddressSanitizer tree) cannot link this object, compiled for the
    # tree's. In the ThreadSanitizer tree every program links with
    # -fsanitize=thread, and every program gets it.
    get_target_property(link_options ${program} LINK_OPTIONS)
    if(NOT SLATE_TSAN AND link_options MATCHES "fsanitize=thread")
      continue()
    endif()
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:slate_sanitizer_defaults>)
  endforeach()
endfunction()
