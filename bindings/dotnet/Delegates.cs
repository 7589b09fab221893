// The host's callbacks, as the component's public fields hold them.
namespace KoTUCLI
{
    /// <summary>MIDI from a remote: status, data1, data2 (a Program Change
    /// has data2 -1). Runs on the library's server thread.</summary>
    public delegate void SendMidiMessageDelegate(int status, int data1, int data2);

    /// <summary>The status line: "Listening on: host:port", or "Connected
    /// to: " and the remotes' names. Runs on a short-lived thread of the
    /// library's that looks up the names in it (so that a slow name service
    /// never holds up the MIDI): each change of the remotes gives one line,
    /// in order, once its names are known.</summary>
    public delegate void SetStatusMessageDelegate(string text);

    /// <summary>Activity: indicator 0 (incoming) or 1 (outgoing), level 0 to
    /// 24. Runs on one of the library's short-lived decay threads.</summary>
    public delegate void SetIndicatorLevelDelegate(int indicator, int level);

    /// <summary>Where a commentary line would have been printed.</summary>
    public enum ConsoleStream
    {
        /// <summary>Standard output.</summary>
        Output = 1,
        /// <summary>Standard error.</summary>
        Error = 2,
    }

    /// <summary>What a commentary line is about.</summary>
    public enum ConsoleLineKind
    {
        /// <summary>Binds, handshakes, goodbyes, unknown senders, errors and
        /// every other line that is not a per-message one.</summary>
        Event = 0,
        /// <summary>The lines printed for every message: received sizes,
        /// decoded and outgoing messages.</summary>
        Traffic = 1,
    }

    /// <summary>Which kinds of commentary line the console-line delegate
    /// wants: a set of <see cref="ConsoleLineKind"/>, one bit each.</summary>
    [System.Flags]
    public enum ConsoleLineKinds
    {
        /// <summary>No line at all: a delegate that silences the
        /// library.</summary>
        None = 0,
        /// <summary>The event lines.</summary>
        Events = 1 << (int)ConsoleLineKind.Event,
        /// <summary>The lines printed for every message.</summary>
        Traffic = 1 << (int)ConsoleLineKind.Traffic,
        /// <summary>Every line (the default).</summary>
        All = Events | Traffic,
    }

    /// <summary>One line of the library's commentary, exactly as it would be
    /// printed, its line end included ("Exiting master." has none), read as
    /// the status text is. Runs on the thread that printed it (any of the
    /// library's threads, a thread calling ProcessMidiMsg, the thread that
    /// disposes of the engine), in that thread's order; it must not block,
    /// since those threads carry the MIDI. Like every callback it runs with
    /// no lock of the library's held, so it may call ProcessMidiMsg; Dispose
    /// and InitializeInstance called from it are handed off as from any
    /// callback, on every thread it runs on (a thread inside ProcessMidiMsg
    /// and the thread that ends an engine disposed of from a callback, on
    /// its "Exiting master.", among them).</summary>
    public delegate void ConsoleLineDelegate(ConsoleStream stream, ConsoleLineKind kind, string line);

    /// <summary>A remote joined, reconnected or left: `address` is the source
    /// of the datagram that caused it. Runs on the library's server
    /// thread.</summary>
    public delegate void RemoteEventDelegate(RemoteEvent remoteEvent, RemoteAddress address);

    /// <summary>A message delivered from a remote, with the source of its
    /// datagram: the same values as SendMidiMessageDelegate receives,
    /// reported right after it. Runs on the library's server thread.</summary>
    public delegate void RemoteMidiMessageDelegate(RemoteAddress source, int status, int data1, int data2);

    // --- The whole datagram ---
    /// <summary>A data packet of a registered remote, whole and as it
    /// arrived: `bytes` holds its `length` bytes (1 to 1500; the array is
    /// the host's own, exactly that long), not checked as MIDI (several
    /// messages, running status, system exclusive, real-time bytes), with
    /// its source. Reported after SendMidiMessageDelegate and
    /// RemoteMidiMessageDelegate have had its first message (or it had none
    /// they are given), before the datagram is relayed to the other remotes.
    /// Runs on the library's server thread.</summary>
    public delegate void RemoteDatagramDelegate(RemoteAddress source, byte[] bytes, int length);
    // --- end of the whole datagram ---

    /// <summary>Asked before an unregistered address that asks to join is
    /// registered; `connected` is the number of remotes registered then.
    /// Returns true to admit it; to refuse, false, optionally with a short
    /// reason in `reason` (which starts empty; at most 255 bytes of it in
    /// UTF-8 are kept). A reconnect is never asked about. Runs on the
    /// library's server thread.</summary>
    public delegate bool AdmitRemoteDelegate(RemoteAddress address, int connected, ref string reason);

    /// <summary>A registered remote has become unreachable: the system
    /// reported that a datagram the hub sent it found nobody there (an ICMP
    /// port, address or host unreachable came back). `address` is the
    /// remote's stored address, the one the hub sends to (its address bytes
    /// and scope as it joined, port 1802). Runs on the library's server
    /// thread.</summary>
    public delegate void RemoteUnreachableDelegate(RemoteAddress address);
}
