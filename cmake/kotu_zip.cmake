# Packs the Windows zip; run by the target kotu_windows_zip (KotuWindowsZip.cmake):
#   cmake -DBUILD_DIR=<build> -DNAME=kotu-<version>-<arch> -DREADME=<README-windows.txt>
#         -DZIP_CONFIG=<kotuConfig-zip.cmake> -P kotu_zip.cmake
set(stage ${BUILD_DIR}/package)
set(installed ${stage}/installed)
set(folder ${stage}/${NAME})
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${installed} --strip OUTPUT_QUIET
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()

file(MAKE_DIRECTORY ${folder}/lib)
file(COPY ${installed}/bin/kotu-hub.exe ${installed}/bin/kotu.dll ${README} DESTINATION ${folder})
file(COPY ${installed}/lib/libkotu.dll.a DESTINATION ${folder}/lib)
file(COPY ${installed}/include DESTINATION ${folder})
# find_package(kotu) and pkg-config for a CMake or MinGW user of the zip.
file(MAKE_DIRECTORY ${folder}/lib/cmake/kotu ${folder}/lib/pkgconfig)
configure_file(${ZIP_CONFIG} ${folder}/lib/cmake/kotu/kotuConfig.cmake COPYONLY)
file(COPY ${installed}/lib/cmake/kotu/kotuConfigVersion.cmake DESTINATION ${folder}/lib/cmake/kotu)
file(COPY ${installed}/lib/pkgconfig/kotu.pc DESTINATION ${folder}/lib/pkgconfig)
# The .NET binding with its XML documentation, beside kotu.dll.
foreach(file KoTUCLI.dll KoTUCLI.xml)
  if(EXISTS ${installed}/bin/${file})
    file(COPY ${installed}/bin/${file} DESTINATION ${folder})
  endif()
endforeach()

file(REMOVE ${BUILD_DIR}/${NAME}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${BUILD_DIR}/${NAME}.zip --format=zip ${NAME}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot write ${BUILD_DIR}/${NAME}.zip")
endif()
file(REMOVE_RECURSE ${installed})
message(STATUS "${BUILD_DIR}/${NAME}.zip")
