/* KOTU_API marks the library's public surface (the C interface, the
 * host-facing component and the remote endpoint) for export from kotu.dll and libkotu.so, and for
 * import by the programs that use the DLL. The library is compiled with
 * hidden visibility: nothing else is exported.
 *   Windows: dllexport while the library is built (KOTU_BUILDING_DLL),
 *            nothing for users of the static library (KOTU_STATIC, which its
 *            CMake target gives them), dllimport for everyone else.
 *   GCC and Clang elsewhere: default visibility.
 * KOTU_HIDDEN keeps a class nested in a KOTU_API class (a pimpl) out of the
 * export: on ELF it would otherwise inherit its outer class's visibility.
 * Plain C, so that the C interface's header can use it. */
#ifndef KOTU_HOST_EXPORT_H
#define KOTU_HOST_EXPORT_H

#if defined(_WIN32)
#if defined(KOTU_BUILDING_DLL)
#define KOTU_API __declspec(dllexport)
#elif defined(KOTU_STATIC)
#define KOTU_API
#else
#define KOTU_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KOTU_API __attribute__((visibility("default")))
#else
#define KOTU_API
#endif

#if defined(__GNUC__) && !defined(_WIN32)
#define KOTU_HIDDEN __attribute__((visibility("hidden")))
#else
#define KOTU_HIDDEN
#endif

#endif
