/* The C interface of KoTU: the host-facing component for every host that is
 * not a C++ program built with the library's own toolchain (C, .NET through
 * P/Invoke, any language with a C foreign-function interface).
 *
 * Plain C89; usable from C and C++. Exported by libkotu.so and kotu.dll.
 *
 * One component, in the order a host uses it:
 *
 *     kotu_component* hub;
 *     kotu_create(&hub);
 *     kotu_set_send_midi_message_callback(hub, on_midi, my_state);
 *     kotu_initialize_instance(hub);          -- the engine runs
 *     kotu_process_midi_msg(hub, 0x90, 60, 100);
 *     kotu_dispose(hub);                      -- the engine is shut down
 *     kotu_destroy(hub);
 *
 * Calling convention: every function and every callback type is declared
 * KOTU_CALL, which is __stdcall on 32-bit x86 Windows (the convention .NET's
 * P/Invoke assumes there unless told otherwise, and that of the Windows API)
 * and the platform's only C convention everywhere else. kotu.dll exports the
 * functions under their plain names (kotu_create, not _kotu_create@4).
 *
 * Results: every function that can fail returns an int, KOTU_OK (0) or one of
 * the KOTU_ERROR_ codes below. No C++ exception ever leaves the library: one
 * raised inside is caught and becomes a code.
 *
 * Callbacks: each is set with kotu_set_<name>_callback(component, function,
 * user) and cleared with a NULL function; `user` is the host's own pointer,
 * passed back unchanged as the callback's first argument and never read by
 * the library. A callback (function and user together) may be set, replaced
 * or cleared at any time, from any thread, also while the engine runs and
 * from inside a callback. Each report reads the pair once and calls what it
 * read, with no lock held: a report that has begun when the callback is
 * replaced or cleared still completes with the old pair, so the host keeps
 * whatever `user` points to valid until such a report has returned (after
 * kotu_dispose or kotu_destroy has returned, none can be running for this
 * component). Every callback is optional: one that is never set costs
 * nothing, and the engine runs exactly as it does without it. Callbacks
 * added to this interface later follow the same form.
 *
 * Which component hears the reports: every running engine reports to the
 * component created most recently and not yet destroyed (as with
 * KoTUCLI::KoTU::_cli_instance); with no such component, reports are
 * dropped. A host normally has one component and never notices.
 *
 * Threads:
 *   - kotu_create, kotu_initialize_instance, kotu_dispose, kotu_destroy: the
 *     host's thread, one at a time per component, not concurrently with
 *     kotu_process_midi_msg on the same component.
 *   - kotu_process_midi_msg, kotu_process_midi_msg_to_all_but,
 *     kotu_process_midi_bytes, kotu_forget: any thread, also from inside a
 *     callback.
 *   - kotu_set_*_callback, kotu_version: any thread, any time.
 *   - The callbacks run on the engine's own threads, never on a host thread:
 *     MIDI and the reports about remotes on the server thread, the status
 *     text on a short-lived thread that looks up its names (one line per
 *     change, in order, once the names are known), indicator levels on
 *     short-lived decay threads. Each runs to completion
 *     before the engine goes on. A callback must return normally (no
 *     longjmp, no exception of the host's language unwinding through the
 *     library) and must not wait for a host thread that may be disposing of
 *     the component.
 *
 * From inside a callback a host may call every function but kotu_destroy,
 * which is refused there with KOTU_ERROR_IN_CALLBACK (it promises to wait
 * for the callbacks that are running, the caller's own among them).
 * kotu_dispose and kotu_initialize_instance, called there, hand the shutdown
 * of the engine (and the start of the new one) to a thread of their own and
 * return at once, exactly as KoTUCLI::KoTU::Dispose and InitializeInstance
 * do (host/kotu_cli.h); the component's next kotu_dispose,
 * kotu_initialize_instance or kotu_destroy on a host thread waits for what
 * was handed off. A new engine that cannot be started there is reported on
 * standard error ("Cannot start the engine: ..."). Where no thread can be
 * had for the hand-off, the old engine is shut down all the same and
 * kotu_initialize_instance returns KOTU_ERROR_SYSTEM (KOTU_ERROR_OUT_OF_MEMORY
 * where memory ran out); where memory runs out before anything is handed
 * off, either call returns KOTU_ERROR_OUT_OF_MEMORY and the engine runs on,
 * still the component's own.
 */
#ifndef KOTU_HOST_KOTU_C_H
#define KOTU_HOST_KOTU_C_H

#include <stddef.h>

#include "host/export.h"

#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define KOTU_CALL __stdcall
#else
#define KOTU_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define KOTU_OK 0
/* A required pointer argument was NULL. */
#define KOTU_ERROR_INVALID_ARGUMENT (-1)
/* Memory ran out. */
#define KOTU_ERROR_OUT_OF_MEMORY (-2)
/* The system refused a resource (a thread could not be started). */
#define KOTU_ERROR_SYSTEM (-3)
/* Called from inside a callback, where the call is not allowed. */
#define KOTU_ERROR_IN_CALLBACK (-4)
/* Anything else that went wrong inside the library. */
#define KOTU_ERROR_INTERNAL (-5)

/* The library's version, as major * 10000 + minor * 100 + patch. */
#define KOTU_VERSION_NUMBER 10000
KOTU_API int KOTU_CALL kotu_version(void);

/* One component: owns at most one engine at a time. Opaque; only pointers
 * returned by kotu_create are valid, until kotu_destroy. */
typedef struct kotu_component kotu_component;

/* MIDI from a remote: status, data1, data2 (a Program Change has data2 -1).
 * Server thread. */
typedef void(KOTU_CALL* kotu_send_midi_message_fn)(void* user, int status, int data1, int data2);
/* The status line ("Listening on: ..." or "Connected to: ..."): `length`
 * bytes of 8-bit text as the engine wrote it (host names in whatever
 * encoding the system's lookups gave them), followed by a zero byte that
 * `length` does not count. Valid only until the callback returns: copy what
 * you keep. The names thread: a short-lived thread of the engine that looks
 * up the names in it (see Threads above). */
typedef void(KOTU_CALL* kotu_set_status_message_fn)(void* user, const char* text, int length);
/* Activity: indicator 0 (incoming) or 1 (outgoing), level 0 to 24. A decay
 * thread. */
typedef void(KOTU_CALL* kotu_set_indicator_level_fn)(void* user, int indicator, int level);
/* One line of the library's commentary (KoTUCLI::KoTU::ConsoleLineCallback
 * in host/kotu_cli.h): `length` bytes of `text`, exactly as they would be
 * printed, the line end included ("Exiting master." has none), not
 * necessarily followed by a zero byte and valid only until the callback
 * returns. `stream` is KOTU_CONSOLE_OUTPUT where the line would go to
 * standard output, KOTU_CONSOLE_ERROR for standard error; `kind` is
 * KOTU_LINE_TRAFFIC for the lines printed for every message (received
 * sizes, decoded and outgoing messages), KOTU_LINE_EVENT for all others.
 * With it set, the library prints nothing itself. It runs on the thread
 * that printed the line (any engine thread, a thread calling
 * kotu_process_midi_msg, the thread that disposes of an engine), in that
 * thread's order, and must not block: those threads carry the MIDI. It
 * is called with no lock of the engine's held, and what it may call is
 * what every callback may (below), on each of those threads. */
typedef void(KOTU_CALL* kotu_console_line_fn)(void* user, int stream, int kind, const char* text, int length);
#define KOTU_CONSOLE_OUTPUT 1
#define KOTU_CONSOLE_ERROR 2
#define KOTU_LINE_EVENT 0
#define KOTU_LINE_TRAFFIC 1
/* Which kinds of line the console-line callback wants (a set of kinds, one
 * bit each: 1 << KOTU_LINE_EVENT, 1 << KOTU_LINE_TRAFFIC). */
#define KOTU_LINES_NONE 0
#define KOTU_LINES_EVENTS 1
#define KOTU_LINES_TRAFFIC 2
#define KOTU_LINES_ALL 3

/* Optional reports about the remotes themselves, all on the server thread.
 * A host that sets none of them sees the engine behave exactly as without
 * them. */

/* A remote's address: the 28-byte IPv6 socket address record in which the
 * engine holds every address, laid out as the platform's sockaddr_in6
 * (family, port in network byte order, flow information, 16 address bytes,
 * scope id; no padding). IPv4 remotes appear in IPv4-mapped form
 * (::ffff:a.b.c.d). The port in host byte order is
 * ((const unsigned char*)&a->port_be)[0] * 256 + ((...)[1]). */
typedef struct kotu_remote_address {
  unsigned short family;
  unsigned short port_be; /* network byte order */
  unsigned int flowinfo;
  unsigned char bytes[16];
  unsigned int scope_id; /* interface index of a link-local address, else 0 */
} kotu_remote_address;

/* Every callback below that receives an address also receives `text`, the
 * standard IPv6 text of its address bytes as the console lines show it
 * ("2001:db8::16", "fe80::16", "::ffff:192.0.2.7"), zero-terminated, without
 * the port. Both are valid only until the callback returns: copy what you
 * keep. */

/* What happened to a remote (the `event` of kotu_remote_event_fn). */
/* An unregistered address was registered ("New remote"). */
#define KOTU_REMOTE_JOINED 0
/* A registered remote asked to join again. */
#define KOTU_REMOTE_RECONNECTED 1
/* A registered remote said goodbye, or the host forgot it (kotu_forget). */
#define KOTU_REMOTE_LEFT 2

/* A join, reconnect or goodbye: `address` is the source of the datagram
 * that caused it (its port is that datagram's source port). Called after
 * the event's console line and after the registry has changed (a remote
 * that left no longer receives kotu_process_midi_msg's messages), before the
 * status line is refreshed. */
typedef void(KOTU_CALL* kotu_remote_event_fn)(void* user, int event, const kotu_remote_address* address,
                                              const char* text);
/* A message delivered from a remote, with the source of its datagram: the
 * same values as kotu_send_midi_message_fn receives, reported right after
 * it. Unset, it costs the engine nothing per datagram. */
typedef void(KOTU_CALL* kotu_remote_midi_message_fn)(void* user, const kotu_remote_address* source, const char* text,
                                                     int status, int data1, int data2);

/* The size of the buffer in which kotu_admit_remote_fn may give a reason. */
#define KOTU_REASON_SIZE 256
/* The admission check, asked before an unregistered address that asks to
 * join is registered; `connected` is the number of remotes registered at
 * that moment. A reconnect of a registered remote is never asked about.
 * Return nonzero to admit the remote. To refuse, return 0, optionally with
 * a short reason written into `reason`: a buffer of `reason_size`
 * (KOTU_REASON_SIZE) bytes that holds an empty string when the callback is
 * called. The library reads the reason up to its first zero byte, at most
 * reason_size - 1 bytes (a reason that fills the buffer is cut there). A
 * refused request is ignored as a stranger's would be (no reply, nothing
 * registered) and the engine prints "Refused remote %s/%hu: <reason>"
 * ("refused by the host" when the reason is empty). */
typedef int(KOTU_CALL* kotu_admit_remote_fn)(void* user, const kotu_remote_address* address, const char* text,
                                             int connected, char* reason, int reason_size);

/* A registered remote has become unreachable: the system reported that a
 * datagram the hub sent it found nobody there (an ICMP port, address or
 * host unreachable came back). `address` is the remote's stored address,
 * the one the hub sends to (its address bytes and scope as it joined, port
 * 1802). Called once per remote, and not again until a datagram from that
 * remote has been received (which re-arms it). The engine prints no line
 * for it and keeps the remote registered; kotu_forget removes it, if the
 * host so chooses. kotu_remote_event_fn is not told of it. A hub that never
 * hears of an unreachable remote sends and prints exactly what it would
 * without this callback. Where the system cannot tell, it is never called.
 * Set or not, a remote whose machine has left the link is sent one copy a
 * second until it is back ("Unreachable remotes" in docs/embedding.md). */
typedef void(KOTU_CALL* kotu_remote_unreachable_fn)(void* user, const kotu_remote_address* address, const char* text);

/* --- The whole datagram --- */
/* Each data packet of a registered remote, whole and as it arrived:
 * `length` bytes (1 to 1500) at `bytes`, not checked as MIDI (several
 * messages, running status, system exclusive, real-time bytes: whatever
 * the remote sent), with its source. Called after kotu_send_midi_message_fn
 * and kotu_remote_midi_message_fn have had its first message (or it had
 * none they are given), before the datagram is relayed to the other
 * remotes; for every data packet of a registered remote, never for a
 * control packet or a stranger's datagram. `bytes` is valid only until the
 * callback returns. Unset, it costs the engine nothing per datagram. */
typedef void(KOTU_CALL* kotu_remote_datagram_fn)(void* user, const kotu_remote_address* source, const char* text,
                                                 const unsigned char* bytes, int length);
/* --- end of the whole datagram --- */

/* Creates a component without an engine and stores it in *component (NULL
 * on failure). It becomes the component that every engine reports to. */
KOTU_API int KOTU_CALL kotu_create(kotu_component** component);

/* Disposes of the component's engine (as kotu_dispose), waits until no
 * callback of this component is running (whichever engine called it) and
 * every shutdown handed off from a callback has finished, and
 * frees the component: once it returns, none of its callbacks runs again and
 * the host may free what their `user` pointers point to. The pointer is
 * invalid afterwards. NULL is accepted and does nothing. Refused inside a
 * callback. */
KOTU_API int KOTU_CALL kotu_destroy(kotu_component* component);

/* Sets or, with a NULL function, clears a callback (see above). */
KOTU_API int KOTU_CALL kotu_set_send_midi_message_callback(kotu_component* component,
                                                           kotu_send_midi_message_fn callback, void* user);
KOTU_API int KOTU_CALL kotu_set_status_message_callback(kotu_component* component, kotu_set_status_message_fn callback,
                                                        void* user);
KOTU_API int KOTU_CALL kotu_set_indicator_level_callback(kotu_component* component,
                                                         kotu_set_indicator_level_fn callback, void* user);
KOTU_API int KOTU_CALL kotu_set_console_line_callback(kotu_component* component, kotu_console_line_fn callback,
                                                      void* user);
/* The kinds of line the console-line callback is handed: KOTU_LINES_ALL
 * (the default), KOTU_LINES_EVENTS, KOTU_LINES_TRAFFIC or KOTU_LINES_NONE;
 * other bits are refused with KOTU_ERROR_INVALID_ARGUMENT. A line of a kind
 * the callback does not want is not even formatted, and goes nowhere: with
 * KOTU_LINES_EVENTS the engine formats no line per message, and with
 * KOTU_LINES_NONE a callback silences the library at no cost. Without a
 * callback it changes nothing: every line is printed. Any thread, any time;
 * each line reads it once, before it is formatted. Set it before the
 * callback, so that no unwanted line reaches the callback in between. */
KOTU_API int KOTU_CALL kotu_set_console_lines_wanted(kotu_component* component, int kinds);

KOTU_API int KOTU_CALL kotu_set_remote_event_callback(kotu_component* component, kotu_remote_event_fn callback,
                                                      void* user);
KOTU_API int KOTU_CALL kotu_set_remote_midi_message_callback(kotu_component* component,
                                                             kotu_remote_midi_message_fn callback, void* user);
KOTU_API int KOTU_CALL kotu_set_admit_remote_callback(kotu_component* component, kotu_admit_remote_fn callback,
                                                      void* user);
KOTU_API int KOTU_CALL kotu_set_remote_unreachable_callback(kotu_component* component,
                                                            kotu_remote_unreachable_fn callback, void* user);
/* --- The whole datagram --- */
KOTU_API int KOTU_CALL kotu_set_remote_datagram_callback(kotu_component* component, kotu_remote_datagram_fn callback,
                                                         void* user);
/* --- end of the whole datagram --- */

/* Creates and starts an engine: the server on the first free UDP port of
 * 1802 to 1811, discovery on 1812 to 1821. Returns once its threads run
 * (their sockets may not be bound yet). An engine the component already
 * runs is disposed of first. On failure nothing is left running. From
 * inside a callback: see above. */
KOTU_API int KOTU_CALL kotu_initialize_instance(kotu_component* component);

/* Sends a Note off, Note on or Control Change to every connected remote;
 * anything else is logged and dropped. Without an engine, does nothing. */
KOTU_API int KOTU_CALL kotu_process_midi_msg(kotu_component* component, int status, int data1, int data2);

/* Asks for real-time scheduling (SCHED_FIFO at `priority`, 1 to 99) of the
 * engine's thread that carries MIDI (the server thread, where the MIDI and
 * remote callbacks run): at once for a running engine, and for every engine
 * kotu_initialize_instance starts from now on; 0 asks no more for later
 * engines. The library never changes a thread's scheduling unless asked.
 * Where the system refuses (no CAP_SYS_NICE and RLIMIT_RTPRIO below
 * `priority`; no SCHED_FIFO, as on Windows) one line goes to standard error
 * ("Cannot get real-time scheduling (SCHED_FIFO, priority P, RLIMIT_RTPRIO
 * L): " and the reason) and the thread runs on as before. Returns KOTU_OK,
 * or KOTU_ERROR_SYSTEM when the system refused a running engine's thread.
 * On the thread that calls kotu_initialize_instance and kotu_dispose, not
 * concurrently with them, or from inside a callback. */
KOTU_API int KOTU_CALL kotu_request_realtime_scheduling(kotu_component* component, int priority);

/* The same, to every connected remote but the one at `except` (its address
 * bytes; port and scope play no part), with the same console line and
 * activity: for what only the others should hear, such as the releases of
 * the notes that remote itself holds. Same threads as
 * kotu_process_midi_msg. A null `except` is KOTU_ERROR_INVALID_ARGUMENT.
 * Without an engine, does nothing. */
KOTU_API int KOTU_CALL kotu_process_midi_msg_to_all_but(kotu_component* component, const kotu_remote_address* except,
                                                        int status, int data1, int data2);

/* Sends `length` bytes of raw MIDI (Pitch Bend, Program Change, SysEx,
 * several messages in a row...) as one datagram to every connected remote,
 * with one console line, "MIDI bytes: <length> (status: <first byte>)", and
 * the output activity, as kotu_process_midi_msg. The bytes go out as they
 * are. Same threads as kotu_process_midi_msg. A `length` of 0 or above 1500
 * (one datagram), a null `bytes`, or a first byte that is not a status byte
 * (0x80 to 0xFF) is KOTU_ERROR_INVALID_ARGUMENT, with nothing sent or
 * printed. Without an engine, does nothing else. */
KOTU_API int KOTU_CALL kotu_process_midi_bytes(kotu_component* component, const unsigned char* bytes, size_t length);

/* Forgets the registered remote at `address` (its address bytes; port and
 * scope play no part): sends it "DISCONNECT/KoTU", as at shutdown, and
 * removes it at once, so that it is sent nothing more and no longer counts
 * among the connected (the admission check's `connected` drops). Then, on
 * the server thread and in order with the engine's other reports: the
 * event line "<address>/1802 forgotten." (1802: where the goodbye went),
 * kotu_remote_event_fn's KOTU_REMOTE_LEFT with the remote's stored address
 * (port 1802), and a fresh status line, as for a remote that leaves. A
 * forgotten remote that sends again is a stranger until it joins anew.
 * Stores 1 in *forgotten (which may be NULL) when the remote was
 * registered, 0 when it was not, without an engine, before the engine's
 * server has bound its port and once its shutdown has begun (nothing is
 * done then). A null `address` is KOTU_ERROR_INVALID_ARGUMENT. Same threads
 * as kotu_process_midi_msg; calls nothing back on the calling thread. */
KOTU_API int KOTU_CALL kotu_forget(kotu_component* component, const kotu_remote_address* address, int* forgotten);

/* Shuts the engine down: goodbyes to every remote, threads joined, running
 * activity decays awaited (about 1.3 s at most). Reports may arrive until it
 * returns. Without an engine, does nothing. Inside a callback, see above. */
KOTU_API int KOTU_CALL kotu_dispose(kotu_component* component);

#ifdef __cplusplus
}
#endif

#endif
