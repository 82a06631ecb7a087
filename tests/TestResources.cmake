# Processor slots and shared-fixture locks of the tests, read by ctest after
# each test program's discovered tests (slate_test_resources in
# cmake/SlateTargets.cmake sets slate_program and includes this file).
#
# scripts/test runs several tests per processor, since most of them wait on
# timers, peers and daemons. A test that keeps a processor busy for most of
# its run (video coding, bulk transfers, fuzz-style loops, a window drawn
# under Xvfb) takes one "cores" slot: the resource file scripts/test writes
# has one per processor. Without a resource file (a plain ctest -j N) the
# slots are not counted. Tests that share something on the machine hold a
# RESOURCE_LOCK named after it.
#
#   slate_resources(PROGRAM REGEX PROPERTY VALUE...)
#
# sets the properties on every test of PROGRAM whose name matches REGEX.

function(slate_resources program regex)
  if(NOT program STREQUAL slate_program)
    return()
  endif()
  foreach(test IN LISTS ${program}_TESTS)
    if(test MATCHES "${regex}")
      set_tests_properties("${test}" PROPERTIES ${ARGN})
    endif()
  endforeach()
endfunction()
