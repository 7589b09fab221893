# Writes OUT: a CTest test DotNetHost.<case> for each case that
# `mono EXE --list` prints ("<case>" or "<case> shim"), each run by run.sh.
# Run when HostTest.exe is built:
#   cmake -DMONO= -DMONO_PATH= -DEXE= -DOUT= -DSOURCE_DIR= -DLIBRARY_DIR= -DSHIM_DIR= -P list_cases.cmake
set(ENV{MONO_PATH} "${MONO_PATH}")
execute_process(COMMAND "${MONO}" "${EXE}" --list OUTPUT_VARIABLE listed RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --list failed (${result})")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listed}")
list(LENGTH lines count)
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} --list printed no case")
endif()
set(script "# Written by list_cases.cmake from ${EXE} --list: ${count} cases.\n")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 name)
  set(library real)
  if(line MATCHES " shim$")
    set(library shim)
  endif()
  string(APPEND script "add_test(DotNetHost.${name} bash \"${SOURCE_DIR}/tests/net/dotnet/run.sh\" \"${SOURCE_DIR}\" "
                       "\"${LIBRARY_DIR}\" \"${SHIM_DIR}\" ${library} env \"MONO_PATH=${MONO_PATH}\" \"${MONO}\" --debug "
                       "\"${EXE}\" ${name})\n"
                       "set_tests_properties(DotNetHost.${name} PROPERTIES LABELS \"net;dotnet\" TIMEOUT 300 "
                       "SKIP_RETURN_CODE 77)\n")
endforeach()
file(WRITE "${OUT}" "${script}")
