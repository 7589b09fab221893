/* A stand-in for libkotu.so that the .NET host test loads in its place for the
 * cases that look at what the binding registers with the library: every call
 * goes on to the real library (KOTU_SHIM_TARGET, its path), and each callback
 * setter remembers whether its last call set a callback or cleared one
 * (kotu_shim_registered). Only the functions the binding imports are here. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/kotu_c.h"

/* Each exported function below comes from one of two macros: on its first call it looks up its
   namesake in the target library through Real, keeps the pointer in a function-local static, and
   from then on passes arguments and result straight through. The setters also record, after the
   target has accepted the call, whether they were given a callback or null, and
   kotu_shim_registered reads that record back by name. The target is opened on the first lookup
   and stays open, so the kept pointers remain valid. A missing library or symbol aborts the
   process, so no caller ever jumps through a null pointer. */
static void* Real(const char* name) {
  static void* library;
  void* symbol;
  if (library == NULL) {
    const char* path = getenv("KOTU_SHIM_TARGET");
    /* RTLD_NOW makes an unresolved symbol in the target fail here, where dlerror can explain it,
       instead of at some later call. RTLD_LOCAL keeps the target's names, which are the same as
       the shim's, out of the global scope. */
    library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    if (library == NULL) {
      fprintf(stderr, "kotu shim: cannot load the library named by KOTU_SHIM_TARGET: %s\n",
              path ? dlerror() : "not set");
      abort();
    }
  }
  /* Searching through the handle finds the target's definition. A global search could return the
     shim's own function of that name, which would then call itself without end. */
  symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "kotu shim: the library has no %s\n", name);
    abort();
  }
  return symbol;
}

#define KOTU_SHIM_SETTERS 9
/* The position of a name is the index that its KOTU_SHIM_SETTER line passes to Remember, so the
   two lists must be changed together: entry 3 is the console line setter, which is stamped out
   with index 3. */
static const char* const setter_names[KOTU_SHIM_SETTERS] = {
    "kotu_set_send_midi_message_callback", "kotu_set_status_message_callback",
    "kotu_set_indicator_level_callback",   "kotu_set_console_line_callback",
    "kotu_set_remote_event_callback",      "kotu_set_remote_midi_message_callback",
    "kotu_set_admit_remote_callback",      "kotu_set_remote_unreachable_callback",
    "kotu_set_remote_datagram_callback"};
/* -1: never called; 0: last call cleared; 1: last call set. */
static int setter_state[KOTU_SHIM_SETTERS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};

/* The record is kept per setter, not per component: with two components alive, the later call
   decides what is remembered. The atomic store lets another thread query while a setter runs. */
static void Remember(int which, const void* callback) {
  __atomic_store_n(&setter_state[which], callback != NULL ? 1 : 0, __ATOMIC_SEQ_CST);
}

/* What the last call of the setter named `setter` did (see setter_state), or
 * -2 for a name that is no setter. */
KOTU_API int KOTU_CALL kotu_shim_registered(const char* setter) {
  int i;
  for (i = 0; i < KOTU_SHIM_SETTERS; ++i)
    if (strcmp(setter, setter_names[i]) == 0) return __atomic_load_n(&setter_state[i], __ATOMIC_SEQ_CST);
  return -2;
}

/* Both params and args bring their own parentheses, so their commas do not split the macro's
   arguments. Writing through a void** stores dlsym's object pointer in a function pointer without
   a direct cast, which ISO C does not define. */
#define KOTU_SHIM_FORWARD(result, name, params, args)                 \
  KOTU_API result KOTU_CALL name params {                              \
    typedef result(KOTU_CALL * Fn) params;                             \
    static Fn real;                                                    \
    if (real == NULL) *(void**)(&real) = Real(#name);                  \
    return real args;                                                  \
  }

/* The target is called first and the record changes only on KOTU_OK, so a refused call leaves the
   earlier state: after a successful set, a clear that fails still reads as 1. */
#define KOTU_SHIM_SETTER(index, name, fn_type)                                        \
  KOTU_API int KOTU_CALL name(kotu_component* component, fn_type callback, void* user) { \
    typedef int(KOTU_CALL * Fn)(kotu_component*, fn_type, void*);                      \
    static Fn real;                                                                    \
    int result;                                                                        \
    if (real == NULL) *(void**)(&real) = Real(#name);                                  \
    result = real(component, callback, user);                                          \
    if (result == KOTU_OK) Remember(index, *(void**)&callback);                        \
    return result;                                                                     \
  }

KOTU_SHIM_FORWARD(int, kotu_version, (void), ())
KOTU_SHIM_FORWARD(int, kotu_create, (kotu_component * *component), (component))
KOTU_SHIM_FORWARD(int, kotu_destroy, (kotu_component * component), (component))
KOTU_SHIM_FORWARD(int, kotu_initialize_instance, (kotu_component * component), (component))
KOTU_SHIM_FORWARD(int, kotu_dispose, (kotu_component * component), (component))
KOTU_SHIM_FORWARD(int, kotu_request_realtime_scheduling, (kotu_component * component, int priority),
                  (component, priority))
KOTU_SHIM_FORWARD(int, kotu_process_midi_msg, (kotu_component * component, int status, int data1, int data2),
                  (component, status, data1, data2))
KOTU_SHIM_FORWARD(int, kotu_process_midi_msg_to_all_but,
                  (kotu_component * component, const kotu_remote_address* except, int status, int data1, int data2),
                  (component, except, status, data1, data2))
KOTU_SHIM_FORWARD(int, kotu_set_console_lines_wanted, (kotu_component * component, int kinds), (component, kinds))
KOTU_SHIM_FORWARD(int, kotu_process_midi_bytes,
                  (kotu_component * component, const unsigned char* bytes, size_t length),
                  (component, bytes, length))
KOTU_SHIM_FORWARD(int, kotu_forget, (kotu_component * component, const kotu_remote_address* address, int* forgotten),
                  (component, address, forgotten))
KOTU_SHIM_SETTER(0, kotu_set_send_midi_message_callback, kotu_send_midi_message_fn)
KOTU_SHIM_SETTER(1, kotu_set_status_message_callback, kotu_set_status_message_fn)
KOTU_SHIM_SETTER(2, kotu_set_indicator_level_callback, kotu_set_indicator_level_fn)
KOTU_SHIM_SETTER(3, kotu_set_console_line_callback, kotu_console_line_fn)
KOTU_SHIM_SETTER(4, kotu_set_remote_event_callback, kotu_remote_event_fn)
KOTU_SHIM_SETTER(5, kotu_set_remote_midi_message_callback, kotu_remote_midi_message_fn)
KOTU_SHIM_SETTER(6, kotu_set_admit_remote_callback, kotu_admit_remote_fn)
KOTU_SHIM_SETTER(7, kotu_set_remote_unreachable_callback, kotu_remote_unreachable_fn)
KOTU_SHIM_SETTER(8, kotu_set_remote_datagram_callback, kotu_remote_datagram_fn)
