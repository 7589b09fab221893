// The Windows Sockets headers, included the same way by every file of the
// Winsock side of the socket layer: without the rest of windows.h and without
// its min/max macros, for Windows 7 and later.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off: winsock2.h (which includes windows.h) comes first.
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

namespace kotu::net {

// The C error code (<cerrno>) that means what Winsock's `wsa_error` means:
// WSAEADDRINUSE becomes EADDRINUSE, WSAEMSGSIZE EMSGSIZE and so on. Anything
// unknown becomes EIO.
int ErrnoFromWsaError(int wsa_error);

// The same for a result of WSAStartup: the nearest of the classic C error
// codes, which every C runtime can put into words (EAGAIN, ENOSYS, EBUSY,
// EFAULT; EIO for anything else).
int ErrnoFromStartupError(int wsa_error);

// Sets errno from WSAGetLastError(), so that the engine's error lines, which
// show the C error code, tell what Winsock reported.
void SetErrnoFromWsa();

}  // namespace kotu::net
