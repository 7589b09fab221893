// Winsock keeps its errors in WSAGetLastError(), the C library in errno; the
// engine prints the latter. This is the translation between the two.
#include <cerrno>

#include "net/win32/winsock_api.h"

namespace kotu::net {

int ErrnoFromWsaError(int wsa_error) {
  switch (wsa_error) {
    case 0:
      return 0;
    case WSAEINTR:
      return EINTR;
    case WSAEBADF:
    case WSA_INVALID_HANDLE:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEINVAL:
    case WSA_INVALID_PARAMETER:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEDESTADDRREQ:
      return EDESTADDRREQ;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTOTYPE:
      return EPROTOTYPE;
    case WSAENOPROTOOPT:
      return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT:
    case WSAESOCKTNOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
    case WSAEDISCON:
      return ECONNRESET;
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
    case WSAESHUTDOWN:
      return ENOTCONN;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAELOOP:
      return ELOOP;
    case WSAENAMETOOLONG:
      return ENAMETOOLONG;
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENOTEMPTY:
      return ENOTEMPTY;
    case WSANOTINITIALISED:
    case WSASYSNOTREADY:
      return ENETDOWN;
    default:
      return EIO;
  }
}

// The start-up failures have no BSD twin. Each becomes one of the classic
// codes that every C runtime has a text for (msvcrt.dll has none for the
// network codes), so that "Failed to initialize Winsock" reads like a C
// library's error line everywhere.
int ErrnoFromStartupError(int wsa_error) {
  switch (wsa_error) {
    case 0:
      return 0;
    case WSASYSNOTREADY:  // the network subsystem is not ready yet
    case WSAEPROCLIM:     // too many tasks use Winsock at the moment
      return EAGAIN;
    case WSAVERNOTSUPPORTED:  // version 2.2 is not provided
      return ENOSYS;
    case WSAEINPROGRESS:  // a blocking Winsock 1.1 call is running
      return EBUSY;
    case WSAEFAULT:
      return EFAULT;
    default:
      return EIO;
  }
}

void SetErrnoFromWsa() { errno = ErrnoFromWsaError(WSAGetLastError()); }

}  // namespace kotu::net
