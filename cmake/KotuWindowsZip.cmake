# The Windows package: kotu-<version>-win32.zip (or -win64.zip) in the build
# directory, built with everything else. It holds kotu-hub.exe, kotu.dll,
# its import library and the public headers as `cmake --install` puts them
# (so that both agree on what is public), the CMake package and the
# pkg-config file for it (lib/cmake/kotu, lib/pkgconfig/kotu.pc), KoTUCLI.dll
# and its KoTUCLI.xml where the build makes them, and README-windows.txt, all
# in one folder named like the zip.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KOTU_ZIP_ARCH win64)
else()
  set(KOTU_ZIP_ARCH win32)
endif()
set(KOTU_ZIP_NAME kotu-${PROJECT_VERSION}-${KOTU_ZIP_ARCH})
set(KOTU_ZIP_FILE ${PROJECT_BINARY_DIR}/${KOTU_ZIP_NAME}.zip)

add_custom_target(kotu_windows_zip ALL
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DNAME=${KOTU_ZIP_NAME}
          -DREADME=${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
          -DZIP_CONFIG=${PROJECT_SOURCE_DIR}/packaging/kotuConfig-zip.cmake -P ${PROJECT_SOURCE_DIR}/cmake/kotu_zip.cmake
  BYPRODUCTS ${KOTU_ZIP_FILE}
  COMMENT "Packing ${KOTU_ZIP_NAME}.zip"
  VERBATIM)
add_dependencies(kotu_windows_zip kotu kotu-hub)
if(TARGET KoTUCLI)
  add_dependencies(kotu_windows_zip KoTUCLI)
endif()
