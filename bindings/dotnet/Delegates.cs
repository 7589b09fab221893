// The host's three callbacks, as the component's public fields hold them.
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
}
