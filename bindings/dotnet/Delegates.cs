// The host's callbacks, as the component's public fields hold them.
namespace KoTUCLI
{
    /// <summary>MIDI from a remote: status, data1, data2 (a Program Change
    /// has data2 -1). Runs on the library's server thread.</summary>
    public delegate void SendMidiMessageDelegate(int status, int data1, int data2);

    /// <summary>The status line: "Listening on: host:port", or "Connected
    /// to: " and the remotes' names. Runs on the library's server
    /// thread.</summary>
    public delegate void SetStatusMessageDelegate(string text);

    /// <summary>Activity: indicator 0 (incoming) or 1 (outgoing), level 0 to
    /// 24. Runs on one of the library's short-lived decay threads.</summary>
    public delegate void SetIndicatorLevelDelegate(int indicator, int level);

    /// <summary>A remote joined, reconnected or left: `address` is the source
    /// of the datagram that caused it. Runs on the library's server
    /// thread.</summary>
    public delegate void RemoteEventDelegate(RemoteEvent remoteEvent, RemoteAddress address);

    /// <summary>A message delivered from a remote, with the source of its
    /// datagram: the same values as SendMidiMessageDelegate receives,
    /// reported right after it. Runs on the library's server thread.</summary>
    public delegate void RemoteMidiMessageDelegate(RemoteAddress source, int status, int data1, int data2);

    /// <summary>Asked before an unregistered address that asks to join is
    /// registered; `connected` is the number of remotes registered then.
    /// Returns true to admit it; to refuse, false, optionally with a short
    /// reason in `reason` (which starts empty; at most 255 bytes of it in
    /// UTF-8 are kept). A reconnect is never asked about. Runs on the
    /// library's server thread.</summary>
    public delegate bool AdmitRemoteDelegate(RemoteAddress address, int connected, ref string reason);
}
