"""KoTU for Python: this computer as the hub of a small network of MIDI
endpoints on the local network, through the library's C interface
(host/kotu_c.h) with ctypes. Nothing to compile.

    import kotu

    with kotu.Hub(queue_events=True) as hub:      # the engine runs
        hub.process_midi_msg(0x90, 60, 100)       # to every connected remote
        for event in hub.events_for(10.0):        # MIDI, status, joins and leaves
            print(event)

The callbacks (attributes ending in ``_callback``) run on the library's own
threads, never on the thread that made the hub, and must return quickly:
those threads carry the MIDI. Code that would rather not run there asks for
``queue_events=True`` and reads ``hub.events`` (a ``queue.Queue``) on a thread
of its own. See the README for how the library is found.
"""

import collections
import ctypes
import ctypes.util
import os
import queue
import sys
import threading
import time
import traceback

__all__ = [
    "Hub", "KoTUError", "load_library", "library_path",
    "Midi", "Status", "RemoteEvent", "Level",
    "CONSOLE_OUTPUT", "CONSOLE_ERROR", "LINE_EVENT", "LINE_TRAFFIC",
    "LINES_NONE", "LINES_EVENTS", "LINES_TRAFFIC", "LINES_ALL",
    "REMOTE_JOINED", "REMOTE_RECONNECTED", "REMOTE_LEFT",
]

# The C interface's constants (host/kotu_c.h).
OK = 0
ERROR_INVALID_ARGUMENT = -1
ERROR_OUT_OF_MEMORY = -2
ERROR_SYSTEM = -3
ERROR_IN_CALLBACK = -4
ERROR_INTERNAL = -5
CONSOLE_OUTPUT = 1
CONSOLE_ERROR = 2
LINE_EVENT = 0
LINE_TRAFFIC = 1
LINES_NONE = 0
LINES_EVENTS = 1
LINES_TRAFFIC = 2
LINES_ALL = 3
REMOTE_JOINED = 0
REMOTE_RECONNECTED = 1
REMOTE_LEFT = 2
REASON_SIZE = 256

# What hub.events holds with queue_events=True.
Midi = collections.namedtuple("Midi", "status data1 data2 address port")
Status = collections.namedtuple("Status", "text")
RemoteEvent = collections.namedtuple("RemoteEvent", "event address port")
Level = collections.namedtuple("Level", "indicator level")


class KoTUError(RuntimeError):
    """A call of the C interface failed; ``code`` is its KOTU_ERROR_ code."""

    def __init__(self, what, code):
        names = {
            ERROR_INVALID_ARGUMENT: "invalid argument (or the hub is closed)",
            ERROR_OUT_OF_MEMORY: "the library ran out of memory",
            ERROR_SYSTEM: "the system refused a resource (a thread could not be started)",
            ERROR_IN_CALLBACK: "not allowed from inside a callback",
            ERROR_INTERNAL: "failed inside the library",
        }
        RuntimeError.__init__(self, "%s: %s (code %d)" % (what, names.get(code, "error"), code))
        self.code = code


class _Address(ctypes.Structure):
    # kotu_remote_address: the platform's sockaddr_in6, 28 bytes.
    _fields_ = [
        ("family", ctypes.c_ushort),
        ("port_be", ctypes.c_ushort),
        ("flowinfo", ctypes.c_uint),
        ("bytes", ctypes.c_ubyte * 16),
        ("scope_id", ctypes.c_uint),
    ]


def _port(address):
    raw = ctypes.string_at(ctypes.addressof(address) + _Address.port_be.offset, 2)
    return raw[0] * 256 + raw[1]


# KOTU_CALL: __stdcall on 32-bit Windows, the C convention everywhere else.
if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
    _FUNCTYPE = ctypes.WINFUNCTYPE
else:
    _FUNCTYPE = ctypes.CFUNCTYPE

_AddressP = ctypes.POINTER(_Address)
_MIDI_FN = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int)
_STATUS_FN = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)
_LEVEL_FN = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int)
_CONSOLE_FN = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
_REMOTE_EVENT_FN = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, _AddressP, ctypes.c_char_p)
_REMOTE_MIDI_FN = _FUNCTYPE(None, ctypes.c_void_p, _AddressP, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                            ctypes.c_int)
_ADMIT_FN = _FUNCTYPE(ctypes.c_int, ctypes.c_void_p, _AddressP, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                      ctypes.c_int)

_library = None
_library_path = None
_library_lock = threading.Lock()


def _candidates():
    # 1. KOTU_LIBRARY, the library's path, when set.
    given = os.environ.get("KOTU_LIBRARY")
    if given:
        return [given]
    names = ["kotu.dll"] if sys.platform == "win32" else ["libkotu.dylib"] if sys.platform == "darwin" \
        else ["libkotu.so.1", "libkotu.so"]
    # 2. A library beside this package (a wheel that bundles it).
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, n) for n in names if os.path.exists(os.path.join(here, n))]
    # 3. The system's loader, by name: an installed prefix it knows of
    #    (ldconfig, LD_LIBRARY_PATH, PATH on Windows).
    found += names
    system = ctypes.util.find_library("kotu")
    if system:
        found.append(system)
    return found


def load_library(path=None):
    """Loads the native library (once per process) and returns it. With
    ``path``, exactly that file; otherwise the KOTU_LIBRARY environment
    variable, then a library beside this package, then the system loader's
    search (libkotu.so.1, kotu.dll)."""
    global _library, _library_path
    with _library_lock:
        if _library is not None:
            if path is not None and os.path.abspath(path) != os.path.abspath(_library_path):
                raise KoTUError("load_library: another library is loaded already (%s)" % _library_path,
                                ERROR_INVALID_ARGUMENT)
            return _library
        errors = []
        for candidate in ([path] if path is not None else _candidates()):
            try:
                lib = ctypes.CDLL(candidate) if _FUNCTYPE is ctypes.CFUNCTYPE else ctypes.WinDLL(candidate)
            except OSError as e:
                errors.append("%s: %s" % (candidate, e))
                continue
            _declare(lib)
            _library, _library_path = lib, candidate
            return lib
        raise OSError("the KoTU library was not found (set KOTU_LIBRARY to its path): " + "; ".join(errors))


def library_path():
    """The library loaded, as it was named when loaded, or None."""
    return _library_path


def _declare(lib):
    c = ctypes
    lib.kotu_version.restype = c.c_int
    lib.kotu_version.argtypes = []
    lib.kotu_create.restype = c.c_int
    lib.kotu_create.argtypes = [c.POINTER(c.c_void_p)]
    for name in ("kotu_destroy", "kotu_initialize_instance", "kotu_dispose"):
        getattr(lib, name).restype = c.c_int
        getattr(lib, name).argtypes = [c.c_void_p]
    lib.kotu_process_midi_msg.restype = c.c_int
    lib.kotu_process_midi_msg.argtypes = [c.c_void_p, c.c_int, c.c_int, c.c_int]
    lib.kotu_set_console_lines_wanted.restype = c.c_int
    lib.kotu_set_console_lines_wanted.argtypes = [c.c_void_p, c.c_int]
    for name, fn in _SETTERS.values():
        getattr(lib, name).restype = c.c_int
        getattr(lib, name).argtypes = [c.c_void_p, fn, c.c_void_p]


# attribute -> (the C setter, the callback type)
_SETTERS = {
    "send_midi_message_callback": ("kotu_set_send_midi_message_callback", _MIDI_FN),
    "set_status_message_callback": ("kotu_set_status_message_callback", _STATUS_FN),
    "set_indicator_level_callback": ("kotu_set_indicator_level_callback", _LEVEL_FN),
    "console_line_callback": ("kotu_set_console_line_callback", _CONSOLE_FN),
    "remote_event_callback": ("kotu_set_remote_event_callback", _REMOTE_EVENT_FN),
    "remote_midi_message_callback": ("kotu_set_remote_midi_message_callback", _REMOTE_MIDI_FN),
    "admit_remote_callback": ("kotu_set_admit_remote_callback", _ADMIT_FN),
}


def _failed(name):
    # A callback that raised: said on standard error, as the library says it
    # of its other hosts' callbacks, and the engine goes on.
    sys.stderr.write("Host callback %s failed: %s\n" % (name, traceback.format_exc().rstrip().splitlines()[-1]))
    sys.stderr.flush()


def _text(raw):
    return raw.decode("utf-8", "replace") if raw is not None else ""


class Hub(object):
    """One component of the C interface: owns at most one engine at a time.

    Threads: make, start, dispose and close it on one thread;
    ``process_midi_msg`` and the callback attributes from any thread, at
    any time, also from inside a callback. The callbacks run on the
    library's threads (MIDI and the reports about remotes on the server
    thread, the status text on a short-lived thread that looks up the names
    in it, levels on short-lived decay threads, console lines on the thread
    that printed them) and must neither
    block nor wait for the thread that disposes of the hub. A callback that
    raises is contained: "Host callback <name> failed: ..." goes to standard
    error (an admission check that raises refuses).

    Callbacks, each None (the default) or a function:
      send_midi_message_callback(status, data1, data2)
      set_status_message_callback(text)
      set_indicator_level_callback(indicator, level)
      console_line_callback(stream, kind, line)   (without it, the library prints)
      remote_event_callback(event, address, port)
      remote_midi_message_callback(address, port, status, data1, data2)
      admit_remote_callback(address, port, connected) -> bool, or (bool, reason)

    With ``queue_events=True`` the hub also puts every message from a remote
    (Midi), status line (Status) and join, reconnect or leave (RemoteEvent)
    into ``hub.events``, a queue.Queue, for a thread of the host's own; with
    ``queue_levels=True`` the activity levels (Level) too.
    """

    def __init__(self, queue_events=False, queue_levels=False, library=None):
        self._handle = None
        self._retired = []  # ctypes functions replaced: a report may still run one, until close()
        self._lib = load_library(library)
        handle = ctypes.c_void_p()
        code = self._lib.kotu_create(ctypes.byref(handle))
        if code != OK:
            raise KoTUError("kotu_create", code)
        self._handle = handle
        self._lock = threading.Lock()
        self._callbacks = {}  # attribute -> the Python function
        self._native = {}     # attribute -> the ctypes function the library holds: kept alive while set
        self._lines_wanted = LINES_ALL
        self.events = queue.Queue() if (queue_events or queue_levels) else None
        self._queue_events = queue_events
        self._queue_levels = queue_levels
        for name in _SETTERS:
            object.__setattr__(self, name, None)
        self._install_all()

    # -- the callbacks -----------------------------------------------------

    def __setattr__(self, name, value):
        if name in _SETTERS:
            if value is not None and not callable(value):
                raise TypeError("%s must be callable or None" % name)
            object.__setattr__(self, name, value)
            with self._lock:
                self._callbacks[name] = value
                self._install(name)
            return
        object.__setattr__(self, name, value)

    def _wants(self, name):
        if self._callbacks.get(name) is not None:
            return True
        if self._queue_events and name in ("remote_midi_message_callback", "set_status_message_callback",
                                           "remote_event_callback"):
            return True
        return self._queue_levels and name == "set_indicator_level_callback"

    def _install_all(self):
        with self._lock:
            for name in _SETTERS:
                self._install(name)

    def _install(self, name):
        # Registered with the library only while someone wants it: an unset
        # callback costs the engine nothing.
        if self._handle is None:
            return
        setter, fn_type = _SETTERS[name]
        if self._wants(name):
            native = fn_type(getattr(self, "_on_" + name[:-len("_callback")]))
        else:
            native = ctypes.cast(None, fn_type)
        code = getattr(self._lib, setter)(self._handle, native, None)
        if code != OK:
            raise KoTUError(setter, code)
        # The previous function may still be running one last report: it is
        # kept (as the library's contract asks) until the hub is closed.
        previous = self._native.get(name)
        if previous is not None:
            self._retired.append(previous)
        self._native[name] = native

    def _call(self, name, *args):
        callback = self._callbacks.get(name)
        if callback is None:
            return None
        try:
            return callback(*args)
        except BaseException:
            _failed(name)
            raise _Contained()

    def _on_send_midi_message(self, user, status, data1, data2):
        try:
            self._call("send_midi_message_callback", status, data1, data2)
        except _Contained:
            pass

    def _on_set_status_message(self, user, text, length):
        value = _text(ctypes.string_at(text, length)) if text else ""
        if self._queue_events:
            self.events.put(Status(value))
        try:
            self._call("set_status_message_callback", value)
        except _Contained:
            pass

    def _on_set_indicator_level(self, user, indicator, level):
        if self._queue_levels:
            self.events.put(Level(indicator, level))
        try:
            self._call("set_indicator_level_callback", indicator, level)
        except _Contained:
            pass

    def _on_console_line(self, user, stream, kind, text, length):
        line = _text(ctypes.string_at(text, length))
        try:
            self._call("console_line_callback", stream, kind, line)
        except _Contained:
            pass

    def _on_remote_event(self, user, event, address, text):
        port = _port(address.contents)
        where = _text(text)
        if self._queue_events:
            self.events.put(RemoteEvent(event, where, port))
        try:
            self._call("remote_event_callback", event, where, port)
        except _Contained:
            pass

    def _on_remote_midi_message(self, user, address, text, status, data1, data2):
        port = _port(address.contents)
        where = _text(text)
        if self._queue_events:
            self.events.put(Midi(status, data1, data2, where, port))
        try:
            self._call("remote_midi_message_callback", where, port, status, data1, data2)
        except _Contained:
            pass

    def _on_admit_remote(self, user, address, text, connected, reason, reason_size):
        try:
            verdict = self._call("admit_remote_callback", _text(text), _port(address.contents), connected)
        except _Contained:
            verdict = (False, "the admission check failed")
        if verdict is None:
            return 1
        because = ""
        if isinstance(verdict, tuple):
            verdict, because = verdict[0], (verdict[1] if len(verdict) > 1 else "")
        if verdict:
            return 1
        data = (because or "").encode("utf-8")[:reason_size - 1]
        ctypes.memmove(reason, data, len(data))
        ctypes.memset(reason + len(data), 0, 1)
        return 0

    # -- the console ---------------------------------------------------------

    @property
    def console_lines_wanted(self):
        """The kinds of line console_line_callback is handed: LINES_ALL (the
        default), LINES_EVENTS, LINES_TRAFFIC or LINES_NONE. The others are
        not even formatted. Without a console_line_callback it changes
        nothing (every line is printed)."""
        return self._lines_wanted

    @console_lines_wanted.setter
    def console_lines_wanted(self, kinds):
        self._check("kotu_set_console_lines_wanted", self._lib.kotu_set_console_lines_wanted(self._live(), kinds))
        self._lines_wanted = kinds

    # -- the engine ------------------------------------------------------------

    def _live(self):
        if self._handle is None:
            raise KoTUError("the hub is closed", ERROR_INVALID_ARGUMENT)
        return self._handle

    @staticmethod
    def _check(what, code):
        if code != OK:
            raise KoTUError(what, code)

    def initialize_instance(self):
        """Creates and starts an engine (disposing of a running one first):
        the server on the first free UDP port of 1802 to 1811, discovery on
        1812 to 1821. Returns once its threads run."""
        self._check("kotu_initialize_instance", self._lib.kotu_initialize_instance(self._live()))

    start = initialize_instance

    def process_midi_msg(self, status, data1, data2):
        """Sends a Note off, Note on or Control Change to every connected
        remote; anything else is logged and dropped. Any thread."""
        self._check("kotu_process_midi_msg", self._lib.kotu_process_midi_msg(self._live(), status, data1, data2))

    send = process_midi_msg

    def dispose(self):
        """Shuts the engine down: goodbyes to every remote, threads joined
        (about 1.3 s at most). From inside a callback it hands the shutdown
        to a thread of the library's own and returns at once."""
        self._check("kotu_dispose", self._lib.kotu_dispose(self._live()))

    def close(self):
        """Disposes of the engine and frees the component; once it returns
        no callback of this hub runs again. Not from inside a callback."""
        if self._handle is None:
            return
        self._check("kotu_destroy", self._lib.kotu_destroy(self._handle))
        self._handle = None
        self._native.clear()
        self._retired[:] = []

    def events_for(self, seconds):
        """The queued events (queue_events=True) as they come, for at most
        ``seconds``."""
        if self.events is None:
            raise KoTUError("no events are queued: make the hub with queue_events=True", ERROR_INVALID_ARGUMENT)
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                yield self.events.get(timeout=left)
            except queue.Empty:
                return

    def __enter__(self):
        self.initialize_instance()
        return self

    def __exit__(self, kind, value, trace):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass



class _Contained(Exception):
    """A host callback raised; already reported."""


def version():
    """The library's version, as major * 10000 + minor * 100 + patch."""
    return load_library().kotu_version()
