/* A host of the C interface in plain C: see c_host.h. */
#include "tests/loopback/c_host.h"

#include <stddef.h>

static void KOTU_CALL OnMidi(void* user, int status, int data1, int data2) {
  c_host* host = (c_host*)user;
  host->sink.midi(host->sink.context, status, data1, data2);
}

static void KOTU_CALL OnStatus(void* user, const char* text, int length) {
  c_host* host = (c_host*)user;
  if (text[length] != '\0') ++host->unterminated_status;
  host->sink.status(host->sink.context, text, length);
}

static void KOTU_CALL OnLevel(void* user, int indicator, int level) {
  c_host* host = (c_host*)user;
  host->sink.level(host->sink.context, indicator, level);
}

static void KOTU_CALL DisposeOnMidi(void* user, int status, int data1, int data2) {
  c_host* host = (c_host*)user;
  if (host->disposed_inside) return;
  host->disposed_inside = 1;
  host->inside_process = kotu_process_midi_msg(host->component, 0x90, 0x40, 0x7F);
  host->inside_destroy = kotu_destroy(host->component);
  host->inside_dispose = kotu_dispose(host->component);
  host->inside_second_dispose = kotu_dispose(host->component);
  host->sink.midi(host->sink.context, status, data1, data2);
}

static void KOTU_CALL RestartOnMidi(void* user, int status, int data1, int data2) {
  c_host* host = (c_host*)user;
  if (!host->disposed_inside) {
    host->disposed_inside = 1;
    host->inside_initialize = kotu_initialize_instance(host->component);
  }
  host->sink.midi(host->sink.context, status, data1, data2);
}

int c_host_open(c_host* host, const c_host_sink* sink) {
  int result;
  host->component = NULL;
  host->sink = *sink;
  host->disposed_inside = 0;
  host->unterminated_status = 0;
  host->inside_process = host->inside_initialize = host->inside_destroy = 1;
  host->inside_dispose = host->inside_second_dispose = 1;
  result = kotu_create(&host->component);
  if (result != KOTU_OK) return result;
  result = kotu_set_send_midi_message_callback(host->component, OnMidi, host);
  if (result != KOTU_OK) return result;
  result = kotu_set_status_message_callback(host->component, OnStatus, host);
  if (result != KOTU_OK) return result;
  return kotu_set_indicator_level_callback(host->component, OnLevel, host);
}

int c_host_set_midi(c_host* host, int on) {
  return kotu_set_send_midi_message_callback(host->component, on ? OnMidi : NULL, on ? host : NULL);
}

int c_host_dispose_on_midi(c_host* host) {
  return kotu_set_send_midi_message_callback(host->component, DisposeOnMidi, host);
}

int c_host_restart_on_midi(c_host* host) {
  return kotu_set_send_midi_message_callback(host->component, RestartOnMidi, host);
}

int c_host_close(c_host* host) {
  int result = kotu_destroy(host->component);
  if (result == KOTU_OK) host->component = NULL;
  return result;
}
