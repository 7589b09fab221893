/*
 * Checks two CPUs against the calling thread's affinity mask, keeps them and the rest of the mask
 * in unlocked globals, and moves calling threads between the three. SetPins has to come before the
 * threads that use the pins start.
 */
#include "bench/cpu_pins.h"

#include <pthread.h>
#include <sched.h>

namespace kotu::bench {

namespace {

bool pins_set = false;
int sender = -1, relay = -1;
cpu_set_t others;

void PinTo(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }

void PinToCpu(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  PinTo(one);
}

}  // namespace

bool SetPins(int sender_cpu, int relay_cpu) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The count still includes both pins: allowed CPUs 0 to 3 with pins 2 and 3 leave 0 and 1.
  if (sender_cpu == relay_cpu || sender_cpu < 0 || relay_cpu < 0 || sender_cpu >= CPU_SETSIZE ||
      relay_cpu >= CPU_SETSIZE || pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0 ||
      !CPU_ISSET(sender_cpu, &allowed) || !CPU_ISSET(relay_cpu, &allowed) || CPU_COUNT(&allowed) < 3)
    return false;
  CPU_CLR(sender_cpu, &allowed);
  CPU_CLR(relay_cpu, &allowed);
  others = allowed;
  sender = sender_cpu;
  relay = relay_cpu;
  pins_set = true;
  PinTo(others);
  return true;
}

bool PinsSet() { return pins_set; }

void PinToSender() {
  if (pins_set) PinToCpu(sender);
}

void PinToOthers() {
  if (pins_set) PinTo(others);
}

void PinToRelayOnce() {
  // Later calls in a thread cost one test, cheap enough per message.
  thread_local bool done = false;
  if (!pins_set || done) return;
  done = true;
  PinToCpu(relay);
}

}  // namespace kotu::bench
