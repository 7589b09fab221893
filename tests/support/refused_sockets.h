// A system without some address families, as a test's threads see it: a
// seccomp filter of the calling thread's own makes socket() fail with
// EAFNOSUPPORT for them, as on a kernel booted without IPv6. The filter
// holds for the calling thread and for every thread and process it starts
// from then on; the rest of the test program keeps its sockets.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kotu::testing {

// False, with the reason in `why`, where no such filter can be had (it is
// written for x86-64) or it does not work.
inline bool RefuseSocketsOnThisThread(std::initializer_list<int> families, std::string& why) {
#if defined(__x86_64__)
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
  };
  // One test per family: equal jumps to the refusal, which follows the
  // tests and the allowing return after them.
  const unsigned char n = static_cast<unsigned char>(families.size());
  unsigned char i = 0;
  for (int family : families) {
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(family), static_cast<unsigned char>(n - i), 0));
    ++i;
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    why = std::string("cannot install a seccomp filter: ") + std::strerror(errno);
    return false;
  }
  for (int family : families) {
    const int probe = socket(family, SOCK_DGRAM, 0);
    if (probe >= 0) close(probe);
    if (probe >= 0 || errno != EAFNOSUPPORT) {
      why = "the seccomp filter did not refuse a socket of family " + std::to_string(family);
      return false;
    }
  }
  return true;
#else
  (void)families;
  why = "the seccomp filter of the tests is written for x86-64";
  return false;
#endif
}

}  // namespace kotu::testing
