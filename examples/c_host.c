/* The C interface in one screen: a host that shows what remotes play and
 * plays middle C to all of them each time you press Enter. End the input
 * (Ctrl-D) to stop. Plain C89. */
#include <host/kotu_c.h>
#include <stdio.h>

/* The callbacks run on the library's threads, never on this one, and must
 * not wait for a thread that may be disposing of the component. */
static void KOTU_CALL OnMidi(void* user, int status, int data1, int data2) {
  /* Note off, Note on, Control Change, Pitch Bend; a Program Change has data2 -1. */
  (void)user;
  fprintf(stderr, "from a remote: %02X %02X %d\n", (unsigned)status, (unsigned)data1, data2);
}

static void KOTU_CALL OnStatus(void* user, const char* text, int length) {
  /* "Listening on: host:1802", or "Connected to: " and the remotes' names:
   * bytes valid for this call only. Names come from lookups: keep their
   * control characters off the terminal. */
  int i;
  (void)user;
  fputs("status: ", stderr);
  for (i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)text[i];
    fputc(c < 0x20 || c == 0x7F ? '?' : c, stderr);
  }
  fputc('\n', stderr);
}

static void KOTU_CALL OnLevel(void* user, int indicator, int level) {
  /* Indicator 0 (in) or 1 (out): 24 on traffic, then down to 0 over 1.2 s. */
  (void)user, (void)indicator, (void)level;
}

int main(void) {
  kotu_component* hub;
  int c;
  if (kotu_create(&hub) != KOTU_OK) return 1;
  kotu_set_send_midi_message_callback(hub, OnMidi, NULL);
  kotu_set_status_message_callback(hub, OnStatus, NULL);
  kotu_set_indicator_level_callback(hub, OnLevel, NULL);

  /* The server on UDP 1802-1811, discovery on 1812-1821. */
  if (kotu_initialize_instance(hub) != KOTU_OK) {
    fprintf(stderr, "the hub could not start\n");
    kotu_destroy(hub);
    return 1;
  }
  while ((c = getchar()) != EOF) {
    if (c != '\n') continue;
    kotu_process_midi_msg(hub, 0x90, 60, 100); /* Note on, middle C, to every remote */
    kotu_process_midi_msg(hub, 0x80, 60, 0);   /* Note off */
  }
  kotu_dispose(hub); /* goodbyes to every remote; waits for the library's threads */
  kotu_destroy(hub);
  printf("\n");
  return 0;
}
