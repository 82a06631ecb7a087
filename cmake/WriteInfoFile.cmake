# Writes the information file the receiver reads beside itself (Info.json):
# the display version (VERSION, the project's) and the build number, the
# count of commits in SOURCE's history (0 outside a git checkout). No other
# key is written, so every optional switch of the file stays at its default.
# The file is rewritten only when its text changes.
#
#   cmake -DVERSION=0.1.0 -DSOURCE=dir -DOUTPUT=file -P WriteInfoFile.cmake
set(build 0)
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE} rev-list --count HEAD
    OUTPUT_VARIABLE count RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(result EQUAL 0 AND count MATCHES "^[0-9]+$")
    set(build ${count})
  endif()
endif()
set(text "{\n  \"CFBundleShortVersionString\": \"${VERSION}\",\n  \"CFBundleVersion\": \"${build}\"\n}\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
