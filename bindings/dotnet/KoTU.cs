// The host-facing component for .NET hosts, over the native library's C
// interface.
using System;
using System.Threading;

namespace KoTUCLI
{
    /// <summary>
    /// The hub: owns one engine from <see cref="InitializeInstance"/> until
    /// <see cref="Dispose()"/>, which a host may then initialise again.
    /// </summary>
    /// <remarks>
    /// Threads: construct, initialise and dispose on one host thread, not
    /// concurrently with each other or with <see cref="ProcessMidiMsg"/>,
    /// which any thread may call, also from inside a callback. The callbacks
    /// run on the library's own threads, never on the host's: MIDI and the
    /// reports about remotes on the server thread, the status line on a
    /// short-lived thread that looks up the names in it (so that a slow name
    /// service never holds up the MIDI; each change of the remotes gives one
    /// line, in order, once its names are known), indicator levels on
    /// short-lived decay threads, the console lines on the thread that printed
    /// them (see <see cref="ConsoleLineDelegate"/>). A
    /// host with a user interface bound to one thread passes them on itself
    /// (Control.BeginInvoke, a dispatcher, a queue) and never waits in a
    /// callback for a thread that may be disposing of the component.
    ///
    /// The callback fields may be assigned or cleared at any time; a report
    /// reads its field once, so one cleared while a report runs may still
    /// run that once. A callback that throws is contained: a line
    /// "Host callback ... failed: ..." goes to <see cref="ConsoleLineCallback"/>
    /// where one is set, else to standard error, and the engine goes on.
    /// Every running engine reports to the component constructed most
    /// recently (<see cref="_cli_instance"/>).
    ///
    /// <see cref="Dispose()"/> and <see cref="InitializeInstance"/> called
    /// from inside a callback return at once and hand the engine's shutdown
    /// (and the new engine's start) to a thread of their own; the next call
    /// of either on a host thread waits for that. Where memory runs out
    /// before anything is handed off, either throws OutOfMemoryException and
    /// the engine runs on, still this component's own; where no thread can
    /// be had for the hand-off, the old engine is shut down all the same (its
    /// goodbyes sent at once; the thread the callback runs on finishes the
    /// rest when it leaves the library's code), Dispose returns
    /// normally and InitializeInstance throws SystemException
    /// (OutOfMemoryException where memory ran out), with no engine running.
    ///
    /// A component dropped without <see cref="Dispose()"/> leaves its engine
    /// running until the program ends: it goes on serving its remotes and
    /// reporting to <see cref="_cli_instance"/>, exactly as if the component
    /// were still held. The collector takes only what no engine needs: the
    /// component object, and its native part once no engine runs there.
    /// When the program ends, every engine still running is shut down (its
    /// callbacks cleared first, then the goodbyes to its remotes), so that
    /// the runtime never waits for an engine's threads.
    /// </remarks>
    public class KoTU : IDisposable
    {
        /// <summary>MIDI from a remote; empty by default.</summary>
        public SendMidiMessageDelegate SendMidiMessageCallback;

        /// <summary>The status line; empty by default. The engine's 8-bit text
        /// is read in the system's ANSI code page on Windows, as UTF-8
        /// elsewhere.</summary>
        public SetStatusMessageDelegate SetStatusMessageCallback;

        /// <summary>The activity levels; empty by default.</summary>
        public SetIndicatorLevelDelegate SetIndicatorLevelCallback;

        /// <summary>Joins, reconnects and goodbyes of remotes, each after its
        /// console line and after the registry has changed; empty by
        /// default. Like the other optional callbacks below, it reaches into
        /// the library only while it is set: unset, it costs the engine
        /// nothing.</summary>
        public RemoteEventDelegate RemoteEventCallback
        {
            get { return Volatile.Read(ref remoteEvent); }
            set { Assign(ref remoteEvent, value, NativeComponent.Slot.RemoteEvent); }
        }

        /// <summary>The source of each message delivered through
        /// SendMidiMessageCallback, reported right after it; empty by
        /// default.</summary>
        public RemoteMidiMessageDelegate RemoteMidiMessageCallback
        {
            get { return Volatile.Read(ref remoteMidi); }
            set { Assign(ref remoteMidi, value, NativeComponent.Slot.RemoteMidi); }
        }

        /// <summary>The admission check (see AdmitRemoteDelegate); empty by
        /// default, which admits every remote. One that throws refuses, with
        /// "the admission check failed" as the reason.</summary>
        public AdmitRemoteDelegate AdmitRemoteCallback
        {
            get { return Volatile.Read(ref admitRemote); }
            set { Assign(ref admitRemote, value, NativeComponent.Slot.AdmitRemote); }
        }

        /// <summary>A registered remote has become unreachable (see
        /// RemoteUnreachableDelegate); empty by default. Called once per
        /// remote, and not again until a datagram from that remote has been
        /// received (which re-arms it). The library prints no line for it
        /// and keeps the remote registered; <see cref="Forget"/> removes it,
        /// if the host so chooses. RemoteEventCallback is not told of it. A
        /// hub that never hears of an unreachable remote sends and prints
        /// exactly what it would without this callback. Where the system
        /// cannot tell, it is never called. Set or not, a remote whose
        /// machine has left the link is sent one copy a second until it is
        /// back ("Unreachable remotes" in docs/embedding.md).</summary>
        public RemoteUnreachableDelegate RemoteUnreachableCallback
        {
            get { return Volatile.Read(ref remoteUnreachable); }
            set { Assign(ref remoteUnreachable, value, NativeComponent.Slot.RemoteUnreachable); }
        }

        // --- The whole datagram ---
        /// <summary>Each data packet of a registered remote, whole (see
        /// RemoteDatagramDelegate): after SendMidiMessageCallback and
        /// RemoteMidiMessageCallback have had its first message, before it is
        /// relayed; for every data packet of a registered remote, never for a
        /// control packet or a stranger's datagram; empty by default. Unset,
        /// it costs the engine nothing per datagram.</summary>
        public RemoteDatagramDelegate RemoteDatagramCallback
        {
            get { return Volatile.Read(ref remoteDatagram); }
            set { Assign(ref remoteDatagram, value, NativeComponent.Slot.RemoteDatagram); }
        }

        private RemoteDatagramDelegate remoteDatagram;
        // --- end of the whole datagram ---

        /// <summary>The library's commentary, line by line (see
        /// ConsoleLineDelegate); empty by default, when the library prints it
        /// to standard output and standard error itself. While a delegate is
        /// set the library prints nothing itself; set it before
        /// <see cref="InitializeInstance"/> to receive every line. A line
        /// printed while the delegate is being replaced by null may be lost.
        /// The "Host callback ... failed" lines of the other callbacks come
        /// through it too (stream Error, kind Event). One that throws is
        /// contained: its line is then written to the console after the
        /// "Host callback ConsoleLineCallback failed" line.</summary>
        public ConsoleLineDelegate ConsoleLineCallback
        {
            get { return Volatile.Read(ref consoleLine); }
            set { Assign(ref consoleLine, value, NativeComponent.Slot.ConsoleLine); }
        }

        // The optional callbacks: each is registered with the native
        // component while it is set, and cleared there while it is not.
        // Assignments are serialised, so that the last one wins in both
        // places; a report reads the field once, without the lock.
        private RemoteEventDelegate remoteEvent;
        private RemoteMidiMessageDelegate remoteMidi;
        private AdmitRemoteDelegate admitRemote;
        private RemoteUnreachableDelegate remoteUnreachable;
        private ConsoleLineDelegate consoleLine;
        private readonly object slotLock = new object();

        // Registers (or clears) the native callback first: where that fails
        // (memory ran out), the exception reaches the caller and the field
        // keeps its delegate.
        private void Assign<T>(ref T field, T value, NativeComponent.Slot slot) where T : class
        {
            lock (slotLock)
            {
                component.Route(slot, value != null);
                Volatile.Write(ref field, value);
            }
        }

        /// <summary>The kinds of line <see cref="ConsoleLineCallback"/> is
        /// handed: <see cref="ConsoleLineKinds.All"/> by default. A line of a
        /// kind it does not want is not even formatted, and goes nowhere: with
        /// <see cref="ConsoleLineKinds.Events"/> the library formats no line
        /// per message, and with <see cref="ConsoleLineKinds.None"/> a
        /// delegate silences it at no cost. Without a delegate it changes
        /// nothing: every line is printed. Any thread, any time; each line
        /// reads it once, before it is formatted. Set it before the delegate,
        /// so that no unwanted line reaches the delegate in between.</summary>
        /// <exception cref="ArgumentException">A value with bits other than
        /// those of <see cref="ConsoleLineKinds.All"/>.</exception>
        public ConsoleLineKinds ConsoleLinesWanted
        {
            get { return (ConsoleLineKinds)Volatile.Read(ref consoleLinesWanted); }
            set
            {
                if ((value & ~ConsoleLineKinds.All) != 0)
                    throw new ArgumentException("not a set of console line kinds: " + (int)value, "value");
                Native.Check(Native.kotu_set_console_lines_wanted(component, (int)value), "ConsoleLinesWanted");
                Volatile.Write(ref consoleLinesWanted, (int)value);
            }
        }

        private int consoleLinesWanted = (int)ConsoleLineKinds.All;

        /// <summary>The component constructed most recently: the one whose
        /// callbacks every engine's reports go to. Never cleared.</summary>
        [CLSCompliant(false)]
        public static KoTU _cli_instance;

        /// <summary>The native component while it runs an engine; IntPtr.Zero
        /// before <see cref="InitializeInstance"/> and after disposal.</summary>
        [CLSCompliant(false)]
        protected IntPtr _native_instance;

        private readonly NativeComponent component;

        /// <summary>Makes this the component that receives every engine's
        /// reports. No engine, thread or socket exists yet.</summary>
        public KoTU()
        {
            component = NativeComponent.Create(this);
            _cli_instance = this;
        }

        /// <summary>Runs <see cref="Dispose(bool)"/> with false: an engine
        /// still running is left running (see the class's remarks).</summary>
        ~KoTU()
        {
            Dispose(false);
        }

        /// <summary>Creates and starts an engine: the server on the first free
        /// UDP port of 1802 to 1811, discovery on 1812 to 1821. Returns once
        /// its threads run (their sockets may not be bound yet). An engine
        /// already running is disposed of first.</summary>
        /// <exception cref="SystemException">A thread could not be
        /// started.</exception>
        public void InitializeInstance()
        {
            // Held from here until Dispose, so that no collection of this
            // component can take its engine away.
            component.Keep(true);
            Native.Check(Native.kotu_initialize_instance(component), "InitializeInstance");
            Volatile.Write(ref _native_instance, component.DangerousGetHandle());
        }

        /// <summary>Sends a Note off, Note on or Control Change to every
        /// connected remote; anything else is logged and dropped. Does nothing
        /// without an engine.</summary>
        public void ProcessMidiMsg(int status, int data1, int data2)
        {
            Native.Check(Native.kotu_process_midi_msg(component, status, data1, data2), "ProcessMidiMsg");
        }

        /// <summary>Asks for real-time scheduling (SCHED_FIFO at
        /// <paramref name="priority"/>, 1 to 99) of the engine's thread that
        /// carries MIDI (the server thread, where the MIDI and remote
        /// callbacks run): at once for a running engine and for every engine
        /// InitializeInstance starts from now on; 0 asks no more for later
        /// engines. The library never changes a thread's scheduling unless
        /// asked. Where the system refuses (no CAP_SYS_NICE and RLIMIT_RTPRIO
        /// below the priority; no SCHED_FIFO, as on Windows) one line goes to
        /// standard error ("Cannot get real-time scheduling (SCHED_FIFO,
        /// priority P, RLIMIT_RTPRIO L): " and the reason) and the thread
        /// runs on as before. Returns false when the system refused a running
        /// engine's thread, true otherwise. On the thread that calls
        /// InitializeInstance and Dispose, not concurrently with them, or
        /// from inside a callback.</summary>
        public bool RequestRealtimeScheduling(int priority)
        {
            int result = Native.kotu_request_realtime_scheduling(component, priority);
            if (result == Native.ErrorSystem) return false;
            Native.Check(result, "RequestRealtimeScheduling");
            return true;
        }

        /// <summary>The same, to every connected remote but the one at
        /// <paramref name="except"/> (its address bytes; port and scope play no
        /// part), with the same console line and activity: for what only the
        /// others should hear, such as the releases of the notes that remote
        /// itself holds. Same threads as <see cref="ProcessMidiMsg"/>. Does
        /// nothing without an engine.</summary>
        /// <exception cref="ArgumentNullException"><paramref name="except"/> is
        /// null.</exception>
        public void ProcessMidiMsgToAllBut(RemoteAddress except, int status, int data1, int data2)
        {
            if (except == null) throw new ArgumentNullException("except");
            Native.Check(Native.kotu_process_midi_msg_to_all_but(component, except.GetRecord(), status, data1, data2),
                         "ProcessMidiMsgToAllBut");
        }

        /// <summary>Sends the first <paramref name="length"/> bytes of
        /// <paramref name="bytes"/>, raw MIDI (Pitch Bend, Program Change,
        /// SysEx, several messages in a row...), as one datagram to every
        /// connected remote, with one console line, "MIDI bytes: &lt;length&gt;
        /// (status: &lt;first byte&gt;)", and the output activity, as
        /// <see cref="ProcessMidiMsg"/>. The bytes go out as they are. Same
        /// threads as <see cref="ProcessMidiMsg"/>. Does nothing else without
        /// an engine.</summary>
        /// <exception cref="ArgumentNullException"><paramref name="bytes"/> is
        /// null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="length"/>
        /// is below 1, above 1500 (one datagram) or above the array's
        /// length.</exception>
        /// <exception cref="ArgumentException">The first byte is not a status
        /// byte (0x80 to 0xFF).</exception>
        public void ProcessMidiBytes(byte[] bytes, int length)
        {
            if (bytes == null) throw new ArgumentNullException("bytes");
            if (length < 1 || length > MaxDatagram || length > bytes.Length)
                throw new ArgumentOutOfRangeException("length", length,
                                                      "1 to " + MaxDatagram + " bytes, and no more than the array holds");
            if (bytes[0] < 0x80) throw new ArgumentException("the first byte is not a status byte", "bytes");
            Native.Check(Native.kotu_process_midi_bytes(component, bytes, new UIntPtr((uint)length)), "ProcessMidiBytes");
        }

        // The most bytes ProcessMidiBytes sends in one datagram.
        private const int MaxDatagram = 1500;

        /// <summary>Forgets the registered remote at
        /// <paramref name="address"/> (its address bytes; port and scope play
        /// no part): sends it "DISCONNECT/KoTU", as at shutdown, and removes it
        /// at once, so that it is sent nothing more and no longer counts among
        /// the connected (AdmitRemoteDelegate's `connected` drops). Then, on
        /// the server thread and in order with the library's other reports:
        /// the event line "&lt;address&gt;/1802 forgotten." (1802: where the
        /// goodbye went), RemoteEventCallback's Left with the remote's stored
        /// address (port 1802), and a fresh status line, as for a remote that
        /// leaves. Returns true when the remote was registered; false, doing
        /// nothing, when it was not, without an engine, before the engine's
        /// server has bound its port and once its shutdown has begun. Same
        /// threads as <see cref="ProcessMidiMsg"/>; calls nothing back on the
        /// calling thread.</summary>
        /// <exception cref="ArgumentNullException"><paramref name="address"/>
        /// is null.</exception>
        public bool Forget(RemoteAddress address)
        {
            if (address == null) throw new ArgumentNullException("address");
            int forgotten;
            Native.Check(Native.kotu_forget(component, address.GetRecord(), out forgotten), "Forget");
            return forgotten != 0;
        }

        /// <summary>Shuts the engine down: goodbyes to every remote, the
        /// engine's threads ended, running activity decays awaited (about
        /// 1.3 s at most). A second call does nothing.</summary>
        public void Dispose()
        {
            Dispose(true);
            GC.SuppressFinalize(this);
        }

        /// <summary>The disposal proper: with true, shuts the engine down;
        /// with false (from the finaliser) nothing. Overrides should call the
        /// base.</summary>
        protected virtual void Dispose(bool disposing)
        {
            if (!disposing) return;
            Native.Check(Native.kotu_dispose(component), "Dispose");
            Volatile.Write(ref _native_instance, IntPtr.Zero);
            component.Keep(false);
        }
    }
}
