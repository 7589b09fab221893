/* A host of the C interface in plain C: see c_host.h. */
#include "tests/loopback/c_host.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* `user` is the c_host that was passed when the callback was set, so the struct has to stay at the
   same address for as long as the callback is in place. The sink's function pointer is called
   without a NULL check. */
static void KOTU_CALL OnMidi(void* user, int status, int data1, int data2) {
  c_host* host = (c_host*)user;
  host->sink.midi(host->sink.context, status, data1, data2);
}

static void KOTU_CALL OnStatus(void* user, const char* text, int length) {
  c_host* host = (c_host*)user;
  /* Reads one byte past the counted text. A missing zero is counted rather than treated as fatal,
     so the text still reaches the sink. */
  if (text[length] != '\0') ++host->unterminated_status;
  host->sink.status(host->sink.context, text, length);
}

static void KOTU_CALL OnLevel(void* user, int indicator, int level) {
  c_host* host = (c_host*)user;
  host->sink.level(host->sink.context, indicator, level);
}

/* Runs its sequence once. A message that arrives after the first, including one delivered while
   the calls below are still running, returns at the check and is not reported. */
static void KOTU_CALL DisposeOnMidi(void* user, int status, int data1, int data2) {
  c_host* host = (c_host*)user;
  if (host->disposed_inside) return;
  /* Set before the calls below, so that a nested run of this callback cannot start the sequence
     again. */
  host->disposed_inside = 1;
  /* Has to come before the disposal, while the engine that delivered this message is still in
     place. */
  host->inside_process = kotu_process_midi_msg(host->component, 0x90, 0x40, 0x7F);
  host->inside_destroy = kotu_destroy(host->component);
  if (host->sink.disposing) host->sink.disposing(host->sink.context);
  host->inside_dispose = kotu_dispose(host->component);
  host->inside_second_dispose = kotu_dispose(host->component);
  host->sink.midi(host->sink.context, status, data1, data2);
}

static void KOTU_CALL RestartOnMidi(void* user, int status, int data1, int data2) {
  c_host* host = (c_host*)user;
  /* The same flag as in DisposeOnMidi: once either callback has fired, neither repeats its calls
     until c_host_open clears it. Here later messages skip the restart but are still reported. */
  if (!host->disposed_inside) {
    host->disposed_inside = 1;
    host->inside_initialize = kotu_initialize_instance(host->component);
  }
  host->sink.midi(host->sink.context, status, data1, data2);
}

/* The port of an address record, from its network byte order. */
static int PortOf(const kotu_remote_address* address) {
  /* Reading the bytes in memory order gives the same port on little-endian and big-endian
     machines: bytes 0x07 0x14 give 7 * 256 + 20 = 1812. */
  const unsigned char* b = (const unsigned char*)&address->port_be;
  return b[0] * 256 + b[1];
}

static void KOTU_CALL OnRemoteEvent(void* user, int event, const kotu_remote_address* address, const char* text) {
  c_host* host = (c_host*)user;
  host->sink.remote_event(host->sink.context, event, text, PortOf(address), address);
}

static void KOTU_CALL OnRemoteMidi(void* user, const kotu_remote_address* source, const char* text, int status,
                                   int data1, int data2) {
  c_host* host = (c_host*)user;
  host->sink.remote_midi(host->sink.context, text, PortOf(source), status, data1, data2);
}

static void KOTU_CALL OnUnreachable(void* user, const kotu_remote_address* address, const char* text) {
  c_host* host = (c_host*)user;
  host->sink.unreachable(host->sink.context, text, PortOf(address));
}

static void KOTU_CALL OnRemoteDatagram(void* user, const kotu_remote_address* source, const char* text,
                                       const unsigned char* bytes, int length) {
  c_host* host = (c_host*)user;
  host->sink.remote_datagram(host->sink.context, text, PortOf(source), bytes, length);
}

/* Tells the sink about every question before deciding, so refused addresses are reported too.
   Returning 1 admits and 0 refuses; `reason` is written only on refusal. */
static int KOTU_CALL OnAdmit(void* user, const kotu_remote_address* address, const char* text, int connected,
                             char* reason, int reason_size) {
  c_host* host = (c_host*)user;
  size_t length;
  host->reason_size = reason_size;
  host->sink.admit(host->sink.context, text, PortOf(address), connected);
  if (strcmp(text, host->refused) != 0) return 1;
  /* Exactly as much as fits, the terminating zero only if there is room. */
  length = strlen(host->reason);
  /* With a five-character reason, a size of 3 copies three bytes and no zero, a size of 5 copies
     all five and still no zero, and a size of 6 has room for the zero as well. */
  if (length > (size_t)reason_size) length = (size_t)reason_size;
  memcpy(reason, host->reason, length);
  if (length < (size_t)reason_size) reason[length] = '\0';
  return 0;
}

/* The call of c_host_call_in, if the sink says now. */
static void CallIn(c_host* host, const char* line, int length) {
  int result;
  if (!host->sink.call_in_now(host->sink.context, line, length)) return;
  /* Any `call_in` value other than C_HOST_CALL_INITIALIZE disposes. */
  result = host->call_in == C_HOST_CALL_INITIALIZE ? kotu_initialize_instance(host->component)
                                                   : kotu_dispose(host->component);
  host->sink.called_in(host->sink.context, result);
}

static void KOTU_CALL CallInOnMidi(void* user, int status, int data1, int data2) {
  (void)status, (void)data1, (void)data2;
  CallIn((c_host*)user, NULL, 0);
}

static void KOTU_CALL CallInOnRemoteMidi(void* user, const kotu_remote_address* source, const char* text, int status,
                                         int data1, int data2) {
  (void)source, (void)text, (void)status, (void)data1, (void)data2;
  CallIn((c_host*)user, NULL, 0);
}

static void KOTU_CALL CallInOnRemoteDatagram(void* user, const kotu_remote_address* source, const char* text,
                                             const unsigned char* bytes, int length) {
  (void)source, (void)text, (void)bytes, (void)length;
  CallIn((c_host*)user, NULL, 0);
}

static void KOTU_CALL CallInOnRemoteEvent(void* user, int event, const kotu_remote_address* address,
                                          const char* text) {
  (void)event, (void)address, (void)text;
  CallIn((c_host*)user, NULL, 0);
}

static int KOTU_CALL CallInOnAdmit(void* user, const kotu_remote_address* address, const char* text, int connected,
                                   char* reason, int reason_size) {
  (void)address, (void)text, (void)connected, (void)reason, (void)reason_size;
  /* The call is made before the admission question has been answered; the remote is admitted
     whatever the call returned. */
  CallIn((c_host*)user, NULL, 0);
  return 1;
}

static void KOTU_CALL CallInOnStatus(void* user, const char* text, int length) {
  (void)text, (void)length;
  CallIn((c_host*)user, NULL, 0);
}

static void KOTU_CALL CallInOnLevel(void* user, int indicator, int level) {
  (void)indicator, (void)level;
  CallIn((c_host*)user, NULL, 0);
}

static void KOTU_CALL CallInOnLine(void* user, int stream, int kind, const char* text, int length) {
  FILE* to = stream == KOTU_CONSOLE_ERROR ? stderr : stdout;
  (void)kind;
  /* Writes exactly `length` bytes and adds no line end. The flush puts the line out before the
     call below is made. */
  fwrite(text, 1, (size_t)length, to);
  fflush(to);
  CallIn((c_host*)user, text, length);
}

/* The host has one `call_in`, shared by all the calling-in callbacks, so a second use with another
   `call` also changes what those already set will do. The chosen callback stops reporting to its
   usual sink member, since the new one replaces it. */
int c_host_call_in(c_host* host, int where, int call) {
  /* Stored before the callback is set, because an engine thread may run the callback as soon as it
     is in place. An unknown `where` changes it too. */
  host->call_in = call;
  switch (where) {
    case C_HOST_IN_MIDI:
      return kotu_set_send_midi_message_callback(host->component, CallInOnMidi, host);
    case C_HOST_IN_REMOTE_MIDI:
      return kotu_set_remote_midi_message_callback(host->component, CallInOnRemoteMidi, host);
    case C_HOST_IN_REMOTE_EVENT:
      return kotu_set_remote_event_callback(host->component, CallInOnRemoteEvent, host);
    case C_HOST_IN_ADMIT:
      return kotu_set_admit_remote_callback(host->component, CallInOnAdmit, host);
    case C_HOST_IN_STATUS:
      return kotu_set_status_message_callback(host->component, CallInOnStatus, host);
    case C_HOST_IN_LEVEL:
      return kotu_set_indicator_level_callback(host->component, CallInOnLevel, host);
    case C_HOST_IN_CONSOLE_LINE:
      return kotu_set_console_line_callback(host->component, CallInOnLine, host);
    case C_HOST_IN_REMOTE_DATAGRAM:
      return kotu_set_remote_datagram_callback(host->component, CallInOnRemoteDatagram, host);
    default:
      return KOTU_ERROR_INVALID_ARGUMENT;
  }
}

/* Fills in every field before the first callback is set. If setting one fails, the component
   already exists and stays in `host`, so c_host_close is still needed to release it. */
int c_host_open(c_host* host, const c_host_sink* sink) {
  int result;
  host->component = NULL;
  /* The sink is copied, so the caller's struct may go away afterwards; what `context` points to
     may not. */
  host->sink = *sink;
  host->disposed_inside = 0;
  host->unterminated_status = 0;
  /* Each result holds 1 until the call it belongs to has been made. RestartOnMidi fills in just
     inside_initialize, DisposeOnMidi the other four. */
  host->inside_process = host->inside_initialize = host->inside_destroy = 1;
  host->inside_dispose = host->inside_second_dispose = 1;
  host->refused = host->reason = NULL;
  host->reason_size = 0;
  host->call_in = C_HOST_CALL_DISPOSE;
  result = kotu_create(&host->component);
  if (result != KOTU_OK) return result;
  result = kotu_set_send_midi_message_callback(host->component, OnMidi, host);
  if (result != KOTU_OK) return result;
  result = kotu_set_status_message_callback(host->component, OnStatus, host);
  if (result != KOTU_OK) return result;
  return kotu_set_indicator_level_callback(host->component, OnLevel, host);
}

/* Turning it on also puts OnMidi back after a disposing, restarting or calling-in callback took
   its place. */
int c_host_set_midi(c_host* host, int on) {
  return kotu_set_send_midi_message_callback(host->component, on ? OnMidi : NULL, on ? host : NULL);
}

int c_host_dispose_on_midi(c_host* host) {
  return kotu_set_send_midi_message_callback(host->component, DisposeOnMidi, host);
}

int c_host_restart_on_midi(c_host* host) {
  return kotu_set_send_midi_message_callback(host->component, RestartOnMidi, host);
}

/* Both strings are kept as pointers, not copied, so they must outlive the admission callback, and
   neither may be NULL once it runs. A failure part way leaves the callbacks set so far in place. */
int c_host_watch_remotes(c_host* host, const char* refused, const char* reason) {
  int result;
  host->refused = refused;
  host->reason = reason;
  result = kotu_set_remote_event_callback(host->component, OnRemoteEvent, host);
  if (result != KOTU_OK) return result;
  result = kotu_set_remote_midi_message_callback(host->component, OnRemoteMidi, host);
  if (result != KOTU_OK) return result;
  result = kotu_set_remote_unreachable_callback(host->component, OnUnreachable, host);
  if (result != KOTU_OK) return result;
  return kotu_set_admit_remote_callback(host->component, OnAdmit, host);
}

int c_host_watch_datagrams(c_host* host, int on) {
  return kotu_set_remote_datagram_callback(host->component, on ? OnRemoteDatagram : NULL, on ? host : NULL);
}

int c_host_close(c_host* host) {
  int result = kotu_destroy(host->component);
  /* The pointer is cleared only on success, so a destroy that was refused can be tried again with
     the same host. */
  if (result == KOTU_OK) host->component = NULL;
  return result;
}
