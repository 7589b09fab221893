# Checks a MinGW build's kotu.dll and a program that uses it:
#   cmake -DOBJDUMP=<objdump> -DDLL=<kotu.dll> -DPROGRAM=<program.exe> -P check_dll.cmake
# Both may import only the system's own DLLs (and the program kotu.dll), so
# that nothing of the compiler's runtime has to be shipped beside them; the
# DLL exports the component class and the remote endpoint.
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
  if(file STREQUAL "${DLL}")
    # KoTUCLI::KoTU::KoTU(), KoTUCLI::KoTU::InitializeInstance(), ProcessMidiMsg, Dispose();
    # the remote endpoint's constructor and Leave(), and DiscoverHubs()
    foreach(symbol _ZN7KoTUCLI4KoTUC1Ev _ZN7KoTUCLI4KoTU18InitializeInstanceEv _ZN7KoTUCLI4KoTU14ProcessMidiMsgEiii
                   _ZN7KoTUCLI4KoTU7DisposeEv _ZN7KoTUCLI4KoTU13_cli_instanceE _ZN7KoTUCLI14RemoteEndpointC1Ev
                   _ZN7KoTUCLI14RemoteEndpoint5LeaveEv _ZN7KoTUCLI12DiscoverHubsERKNS_16DiscoveryOptionsE)
      string(FIND "${dump}" "${symbol}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${file} does not export ${symbol}")
      endif()
    endforeach()
  endif()
endforeach()
