#include "engine/realtime.h"

#include <cerrno>
#include <cstdio>

#include "engine/console.h"
#include "engine/kotu_native.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#endif

namespace kotu_native {

int RequestFifoScheduling(std::thread& thread, int priority, std::string& refusal) {
  char text[192];
  int error = EINVAL;
#if defined(__linux__)
  if (priority >= 1 && priority <= 99) {
    sched_param param{};
    param.sched_priority = priority;
    error = pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
    if (error == 0) return 0;
  }
  // What the system allows a process without CAP_SYS_NICE: real-time
  // priorities up to RLIMIT_RTPRIO (limits.conf, systemd's LimitRTPRIO=).
  rlimit limit{};
  char allowed[32] = "?";
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0) {
    if (limit.rlim_cur == RLIM_INFINITY)
      std::snprintf(allowed, sizeof allowed, "unlimited");
    else
      std::snprintf(allowed, sizeof allowed, "%llu", static_cast<unsigned long long>(limit.rlim_cur));
  }
  std::snprintf(text, sizeof text, "Cannot get real-time scheduling (SCHED_FIFO, priority %d, RLIMIT_RTPRIO %s)",
                priority, allowed);
#else
  // Elsewhere the threads keep the system's normal scheduling.
  (void)thread;
  error = ENOSYS;
  std::snprintf(text, sizeof text, "Cannot get real-time scheduling (SCHED_FIFO, priority %d)", priority);
#endif
  refusal = text;
  return error;
}

void UseNormalScheduling() {
#if defined(__linux__)
  sched_param param{};
  param.sched_priority = 0;
  if (sched_getscheduler(0) == SCHED_FIFO) pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
#endif
}

bool KoTU::RequestRealtime(int priority) {
  std::string refusal;
  const int error = RequestFifoScheduling(server_thread, priority, refusal);
  if (error == 0) {
    // The relay's helpers carry MIDI too: those that run now, and those
    // the server thread starts later (they would inherit it anyway). With
    // the same privileges it is granted to them as to the server thread;
    // were it not, they would keep their scheduling.
    std::string ignored;
    fan_out_crew.RequestFifo(priority, ignored);
    realtime_granted.store(true);
    return true;
  }
  PrintErrorLine(refusal.c_str(), error);
  return false;
}

}  // namespace kotu_native
