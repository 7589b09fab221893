# Checks a MinGW build's kotu.dll and a program that uses it:
#   cmake -DOBJDUMP=<objdump> -DDLL=<kotu.dll> -DPROGRAM=<program.exe> -P check_dll.cmake
# Both may import only the system's own DLLs (and the program kotu.dll), so
# that nothing of the compiler's runtime has to be shipped beside them. (What
# the DLL exports is checked by tests/exports.)
foreach(file IN ITEMS "${DLL}" "${PROGRAM}")
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  foreach(line IN LISTS imports)
    string(REPLACE "DLL Name: " "" name "${line}")
    string(TOLOWER "${name}" name)
    if(NOT name MATCHES "^(kernel32|msvcrt|ws2_32|kotu)\\.dll$")
      message(FATAL_ERROR "${file} imports ${name}: the runtime is not linked in")
    endif()
    message(STATUS "${file}: imports ${name}")
  endforeach()
endforeach()
