/* A host of the C interface written in plain C (c_host.c, compiled as C89),
 * which the C interface tests drive. It owns one component, passes itself
 * as every callback's `user` and hands what the callbacks report to a sink
 * of the test's. */
#ifndef KOTU_TESTS_C_HOST_H
#define KOTU_TESTS_C_HOST_H

#include "host/kotu_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the host's callbacks report; called on the engine's threads. */
typedef struct c_host_sink {
  void* context;
  void (*midi)(void* context, int status, int data1, int data2);
  void (*status)(void* context, const char* text, int length);
  void (*level)(void* context, int indicator, int level);
} c_host_sink;

typedef struct c_host {
  kotu_component* component;
  c_host_sink sink;
  /* Set by the disposing MIDI callback at its first message. */
  int disposed_inside;
  /* Status texts whose byte after `length` was not zero. */
  int unterminated_status;
  /* What the calls made from inside the disposing or restarting MIDI
   * callback returned (c_host_dispose_on_midi, c_host_restart_on_midi). */
  int inside_process, inside_initialize, inside_destroy, inside_dispose, inside_second_dispose;
} c_host;

/* kotu_create, then all three callbacks set. Returns the first failure. */
int c_host_open(c_host* host, const c_host_sink* sink);
/* Sets (on != 0) or clears the MIDI callback. */
int c_host_set_midi(c_host* host, int on);
/* Replaces the MIDI callback with one that, at the first message, sends a
 * Note on (0x90 0x40 0x7F) from inside the callback, tries kotu_destroy
 * (refused there), disposes of the engine twice, then reports the message. */
int c_host_dispose_on_midi(c_host* host);
/* Replaces the MIDI callback with one that, at the first message, starts a
 * new engine in place of the running one, then reports the message; later
 * messages it reports only. */
int c_host_restart_on_midi(c_host* host);
/* kotu_destroy. */
int c_host_close(c_host* host);

#ifdef __cplusplus
}
#endif

#endif
