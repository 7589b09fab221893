// A system that has no thread left to give, as one thread of a test sees it:
// every thread that the calling thread starts fails, pthread_create (and so
// std::thread) returning EAGAIN as the system's own refusal, until the
// refusal is lifted. The library runs unchanged; it meets the system's limit
// exactly where a host at the end of its tasks would.
//
// How: the calling thread alone takes a real user id that no process of this
// machine runs as (the raw system call changes only the calling thread's
// credentials, where glibc's setresuid would change every thread's), and the
// process's RLIMIT_NPROC, which bounds the tasks of a real user, is lowered
// to 1, which that thread already is. The saved user id stays root, so that
// the thread can become root again. The other threads are still root's, and
// root is never held to RLIMIT_NPROC: they start theirs as before.
//
// Needs root; Linux only.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace kotu::testing {

// A user that no process of this machine runs as, so that its tasks are the
// refusing threads alone: this one, and those of tests that run beside it,
// which only add to the count (a refusal at 1 holds whatever the count).
// Not the user of c_interface_failure_test.cpp, whose limits count exactly.
constexpr uid_t kThreadlessUser = 61803;

// Lifts the refusal: RLIMIT_NPROC back to its hard limit, the calling thread
// root again. False, with the reason in `why`, where either fails.
inline bool AllowThreadsOnThisThread(std::string& why) {
  bool lifted = true;
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0 || (limit.rlim_cur = limit.rlim_max, setrlimit(RLIMIT_NPROC, &limit)) != 0) {
    why = std::string("cannot raise RLIMIT_NPROC again: ") + std::strerror(errno);
    lifted = false;
  }
  if (syscall(SYS_setresuid, 0, 0, 0) != 0) {
    why = std::string("cannot become root again: ") + std::strerror(errno);
    lifted = false;
  }
  return lifted;
}

// Refuses every thread the calling thread starts from now on, until
// AllowThreadsOnThisThread on the same thread. False, with the reason in
// `why` (and nothing refused), where that cannot be had or does not work:
// the refusal is tried once, with a thread that must fail to start.
inline bool RefuseThreadsOnThisThread(std::string& why) {
  if (geteuid() != 0) {
    why = "refusing a thread's starts needs root (RLIMIT_NPROC holds for other users only)";
    return false;
  }
  if (syscall(SYS_setresuid, kThreadlessUser, kThreadlessUser, 0) != 0) {
    why = std::string("cannot take a user id of its own: ") + std::strerror(errno);
    return false;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0 || (limit.rlim_cur = 1, setrlimit(RLIMIT_NPROC, &limit)) != 0) {
    why = std::string("cannot lower RLIMIT_NPROC: ") + std::strerror(errno);
    std::string ignored;
    AllowThreadsOnThisThread(ignored);
    return false;
  }
  bool refused = false;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    refused = true;
  }
  if (!refused) {
    why = "a thread started all the same";
    std::string ignored;
    AllowThreadsOnThisThread(ignored);
  }
  return refused;
}

}  // namespace kotu::testing
