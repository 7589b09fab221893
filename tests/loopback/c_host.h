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
  /* The reports about remotes (c_host_watch_remotes), each with the
   * address's text, the port the host read from its record, and the
   * record itself. */
  void (*remote_event)(void* context, int event, const char* text, int port, const kotu_remote_address* address);
  void (*remote_midi)(void* context, const char* text, int port, int status, int data1, int data2);
  void (*admit)(void* context, const char* text, int port, int connected);
  void (*unreachable)(void* context, const char* text, int port);
  /* The whole datagrams (c_host_watch_datagrams): the source's text and
   * port, and the bytes as the library passed them. */
  void (*remote_datagram)(void* context, const char* text, int port, const unsigned char* bytes, int length);
  /* For c_host_call_in: asked by the calling-in callback each time it runs
   * (with the console line, for the console-line callback; NULL and 0
   * otherwise) whether to call in now; then told what the call returned. */
  int (*call_in_now)(void* context, const char* line, int length);
  void (*called_in)(void* context, int result);
  /* Optional (NULL: none): told by the disposing MIDI callback
   * (c_host_dispose_on_midi) right before its first kotu_dispose. */
  void (*disposing)(void* context);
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
  /* The admission check of c_host_watch_remotes refuses the address whose
   * text is `refused` with `reason` (zero-terminated, copied into the
   * library's buffer as far as it fits) and admits every other; `reason_size`
   * is the buffer size the library gave at its last question. */
  const char* refused;
  const char* reason;
  int reason_size;
  /* The call c_host_call_in makes. */
  int call_in;
} c_host;

/* kotu_create, then all three callbacks set. Returns the first failure. */
int c_host_open(c_host* host, const c_host_sink* sink);
/* Sets (on != 0) or clears the MIDI callback. */
int c_host_set_midi(c_host* host, int on);
/* Replaces the MIDI callback with one that, at the first message, sends a
 * Note on (0x90 0x40 0x7F) from inside the callback, tries kotu_destroy
 * (refused there), tells the sink's `disposing`, disposes of the engine
 * twice, then reports the message. */
int c_host_dispose_on_midi(c_host* host);
/* Replaces the MIDI callback with one that, at the first message, starts a
 * new engine in place of the running one, then reports the message; later
 * messages it reports only. */
int c_host_restart_on_midi(c_host* host);
/* Sets the four callbacks about remotes; the admission check refuses
 * `refused` (an address text) with `reason`. */
int c_host_watch_remotes(c_host* host, const char* refused, const char* reason);
/* Sets (on != 0) or clears the whole-datagram callback. */
int c_host_watch_datagrams(c_host* host, int on);
/* The callbacks that c_host_call_in can make call in, and the calls. */
#define C_HOST_IN_MIDI 0
#define C_HOST_IN_REMOTE_MIDI 1
#define C_HOST_IN_REMOTE_EVENT 2
#define C_HOST_IN_ADMIT 3
#define C_HOST_IN_STATUS 4
#define C_HOST_IN_LEVEL 5
#define C_HOST_IN_CONSOLE_LINE 6
#define C_HOST_IN_REMOTE_DATAGRAM 7
#define C_HOST_CALL_DISPOSE 0
#define C_HOST_CALL_INITIALIZE 1
/* Sets callback `where` to one that, whenever the sink's call_in_now says
 * so, calls kotu_dispose or kotu_initialize_instance (`call`) and reports
 * what it returned to called_in. The console-line callback also writes
 * every line to the stream it names, as the library would without it; the
 * admission check admits. */
int c_host_call_in(c_host* host, int where, int call);
/* kotu_destroy. */
int c_host_close(c_host* host);

#ifdef __cplusplus
}
#endif

#endif
