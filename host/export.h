// KOTU_API marks the library's public surface, the host-facing component and
// the bridge functions, for export from kotu.dll and for import by the
// programs that use the DLL. It is empty for the static library (whose users
// get KOTU_STATIC from its CMake target) and on other systems.
#pragma once

#if defined(_WIN32) && !defined(KOTU_STATIC)
#if defined(KOTU_BUILDING_DLL)
#define KOTU_API __declspec(dllexport)
#else
#define KOTU_API __declspec(dllimport)
#endif
#else
#define KOTU_API
#endif
