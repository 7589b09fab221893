# Checks that a MinGW build's program imports only the system's own DLLs, so
# that it runs from a folder of its own with nothing of the compiler's
# runtime beside it:
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<program.exe> -P check_exe.cmake
execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "${PROGRAM}: no imports found in the dump")
endif()
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" name "${line}")
  string(TOLOWER "${name}" name)
  if(NOT name MATCHES "^(kernel32|msvcrt|ws2_32|winmm|iphlpapi|user32|advapi32)\\.dll$")
    message(FATAL_ERROR "${PROGRAM} imports ${name}, which is not a system DLL")
  endif()
  message(STATUS "${PROGRAM}: imports ${name}")
endforeach()
