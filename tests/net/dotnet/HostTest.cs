// A .NET host of KoTUCLI.KoTU, run against libkotu.so in a network namespace
// of its own (run.sh), with remotes on loopback addresses, under mono
// (HostTest.exe, built by CMake) and on .NET (HostTest.csproj, run by the
// xunit project in xunit/): each case is one run of the program, named on
// the command line; it prints what failed and exits 1, or exits 0. The cases
// are the methods marked [HostCase]: "--list" prints them, and both runners
// take their list from there.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using KoTUCLI;

// A case of the host test. Shim: the case runs against the stand-in library
// of kotu_shim.c (which records what the binding registers), not libkotu.so
// itself.
[AttributeUsage(AttributeTargets.Method)]
internal sealed class HostCaseAttribute : Attribute
{
    public bool Shim { get; set; }
}

internal sealed class CheckFailed : Exception
{
    internal CheckFailed(string what) : base(what) {}
}

// A remote at 127.0.0.n: rx at 1802, where the hub sends; tx from any port.
internal sealed class Remote : IDisposable
{
    private readonly UdpClient rx, tx;
    // Where the hub's server listens: 1803, since the remotes hold 1802.
    internal int HubPort = 1803;

    internal Remote(string address)
    {
        rx = new UdpClient(new IPEndPoint(IPAddress.Parse(address), 1802));
        tx = new UdpClient(new IPEndPoint(IPAddress.Parse(address), 0));
    }

    // The port the remote sends from.
    internal int TxPort
    {
        get { return ((IPEndPoint)tx.Client.LocalEndPoint).Port; }
    }

    internal void Send(params byte[] data)
    {
        tx.Send(data, data.Length, new IPEndPoint(IPAddress.Loopback, HubPort));
    }

    internal void SendTo(int port, params byte[] data)
    {
        tx.Send(data, data.Length, new IPEndPoint(IPAddress.Loopback, port));
    }

    internal void SendControl(string text)
    {
        byte[] packet = new byte[text.Length + 1];
        for (int i = 0; i < text.Length; ++i) packet[i + 1] = (byte)text[i];
        Send(packet);
    }

    // The next datagram, or null within `milliseconds`.
    internal byte[] Receive(int milliseconds = 5000)
    {
        int port;
        return Receive(out port, milliseconds);
    }

    // The same, with the port it came from.
    internal byte[] Receive(out int port, int milliseconds = 5000)
    {
        rx.Client.ReceiveTimeout = milliseconds;
        port = 0;
        try
        {
            IPEndPoint from = null;
            byte[] data = rx.Receive(ref from);
            port = from.Port;
            return data;
        }
        catch (SocketException)
        {
            return null;
        }
    }

    // The remote's program closes its receiving socket: what the hub sends
    // it then finds nobody.
    internal void CloseReceiver()
    {
        rx.Close();
    }

    internal static string Hex(byte[] data)
    {
        return data == null ? "(nothing)" : string.Join(" ", data.Select(b => b.ToString("X2")));
    }

    internal static string Text(byte[] data)
    {
        if (data == null) return "(nothing)";
        return (data.Length > 0 && data[0] == 0 ? "\\0" : "") +
               new string(data.Skip(data.Length > 0 && data[0] == 0 ? 1 : 0).Select(b => (char)b).ToArray());
    }

    public void Dispose()
    {
        rx.Close();
        tx.Close();
    }
}

// What a component's delegates saw, with a wait for what a case expects.
internal sealed class Seen
{
    private readonly object gate = new object();
    internal readonly List<string> Midi = new List<string>();
    internal readonly List<string> Status = new List<string>();
    internal readonly List<int[]> Levels = new List<int[]>();
    internal readonly HashSet<int> Threads = new HashSet<int>();
    internal readonly List<string> Remotes = new List<string>(); // the reports about remotes, as lines
    internal readonly List<string> Lines = new List<string>();   // the commentary, where a case takes it

    internal void Attach(KoTU hub)
    {
        hub.SendMidiMessageCallback = (s, d1, d2) => Add(() => Midi.Add(s + " " + d1 + " " + d2));
        hub.SetStatusMessageCallback = text => Add(() => Status.Add(text));
        hub.SetIndicatorLevelCallback = (which, level) => Add(() => Levels.Add(new[] { which, level }));
    }

    internal void Add(Action change)
    {
        lock (gate)
        {
            change();
            Threads.Add(Thread.CurrentThread.ManagedThreadId);
            Monitor.PulseAll(gate);
        }
    }

    internal bool WaitFor(Func<bool> done, int milliseconds = 10000)
    {
        DateTime end = DateTime.UtcNow.AddMilliseconds(milliseconds);
        lock (gate)
        {
            while (!done())
            {
                int left = (int)(end - DateTime.UtcNow).TotalMilliseconds;
                if (left <= 0) return false;
                Monitor.Wait(gate, Math.Min(left, 50)); // some waits are on what no delegate reports
            }
            return true;
        }
    }

    internal T Read<T>(Func<T> read)
    {
        lock (gate) return read();
    }

    // Every level that `which` reported, in order.
    internal List<int> LevelsOf(int which)
    {
        return Levels.Where(l => l[0] == which).Select(l => l[1]).ToList();
    }
}

// A system that has no thread left to give, as one thread sees it (the means
// of tests/support/refused_threads.h): the calling thread alone takes a real
// user id of its own (the raw system call changes that thread's credentials
// only), and the process's RLIMIT_NPROC, which bounds the tasks of a real
// user and which root is never held to, is lowered to 1, that thread: every
// thread it starts then fails (pthread_create returns EAGAIN) until Lift on
// the same thread, while the other threads, still root's, start theirs. The
// saved user id stays root, so that the thread can become root again. Linux
// on x86-64, as root (run.sh).
internal static class ThreadsRefused
{
    private const long SysSetresuid = 117; // x86-64
    private const int RlimitNproc = 6;
    private const int Eagain = 11;
    private const long UserOfItsOwn = 61803; // no process of the machine runs as it

    [StructLayout(LayoutKind.Sequential)]
    private struct Limit
    {
        internal ulong Current, Maximum;
    }

    [DllImport("libc.so.6", SetLastError = true)]
    private static extern long syscall(long number, long a, long b, long c);

    [DllImport("libc.so.6", SetLastError = true)]
    private static extern int getrlimit(int resource, out Limit limit);

    [DllImport("libc.so.6", SetLastError = true)]
    private static extern int setrlimit(int resource, ref Limit limit);

    [DllImport("libc.so.6")]
    private static extern IntPtr dlsym(IntPtr handle, string symbol);

    [DllImport("libc.so.6")]
    private static extern int pthread_create(out IntPtr thread, IntPtr attributes, IntPtr start, IntPtr argument);

    [DllImport("libc.so.6")]
    private static extern int pthread_join(IntPtr thread, IntPtr result);

    // What pthread_create returns on this thread now: 0 where a thread (one
    // that runs getpid and ends) could be started, or the error.
    internal static int TryAThread()
    {
        IntPtr body = dlsym(IntPtr.Zero, "getpid"); // RTLD_DEFAULT
        if (body == IntPtr.Zero) throw new CheckFailed("dlsym found no getpid");
        IntPtr thread;
        int result = pthread_create(out thread, IntPtr.Zero, body, IntPtr.Zero);
        if (result == 0) pthread_join(thread, IntPtr.Zero);
        return result;
    }

    private static void SetLimit(bool lowered)
    {
        Limit limit;
        if (getrlimit(RlimitNproc, out limit) != 0)
            throw new CheckFailed("getrlimit: errno " + Marshal.GetLastWin32Error());
        limit.Current = lowered ? 1 : limit.Maximum;
        if (setrlimit(RlimitNproc, ref limit) != 0)
            throw new CheckFailed("setrlimit: errno " + Marshal.GetLastWin32Error());
    }

    // The real user id of the calling thread, from the kernel's own account.
    private static string RealUser()
    {
        string uid = File.ReadAllLines("/proc/thread-self/status").First(l => l.StartsWith("Uid:"));
        return uid.Split(new[] { '\t', ' ' }, StringSplitOptions.RemoveEmptyEntries)[1];
    }

    internal static void OnThisThread()
    {
        string arch = File.ReadAllText("/proc/sys/kernel/arch").Trim();
        if (arch != "x86_64") throw new CheckFailed("refusing threads is written for x86-64, not " + arch);
        if (syscall(SysSetresuid, UserOfItsOwn, UserOfItsOwn, 0) != 0)
            throw new CheckFailed("setresuid: errno " + Marshal.GetLastWin32Error() + " (root is needed)");
        SetLimit(true);
        if (RealUser() != UserOfItsOwn.ToString())
            throw new CheckFailed("the thread's real user is " + RealUser() + ", not " + UserOfItsOwn);
        int tried = TryAThread();
        if (tried != Eagain)
        {
            Lift();
            throw new CheckFailed("with threads refused, pthread_create returned " + tried + ", not EAGAIN");
        }
    }

    internal static void Lift()
    {
        SetLimit(false);
        if (syscall(SysSetresuid, 0, 0, 0) != 0)
            throw new CheckFailed("setresuid back to root: errno " + Marshal.GetLastWin32Error());
    }
}

internal static class HostTest
{
    private static readonly byte[] Connected = Control("CONNECTED/HELOHOY");
    private static readonly byte[] Goodbye = Control("DISCONNECT/KoTU");

    private static byte[] Control(string text)
    {
        return new byte[] { 0 }.Concat(text.Select(c => (byte)c)).ToArray();
    }

    private static void Check(bool condition, string what)
    {
        if (!condition) throw new CheckFailed(what);
    }

    private static void CheckEqual<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new CheckFailed(what + ": expected <" + expected + ">, got <" + actual + ">");
    }

    private static void Connect(Remote remote)
    {
        remote.SendControl("CONNECT/KoTU");
        byte[] reply = remote.Receive();
        CheckEqual(Remote.Hex(Connected), Remote.Hex(reply), "reply to CONNECT/KoTU");
    }

    private static void WaitListening(Seen seen, string port = ":1803")
    {
        Check(seen.WaitFor(() => seen.Status.Count > 0 && seen.Status.Last().StartsWith("Listening on: ")),
              "no \"Listening on\" status text");
        string listening = seen.Read(() => seen.Status.Last());
        Check(listening.EndsWith(port), "status text " + listening + " does not end in " + port);
    }

    // Waits until the activity of the handshakes has fallen back to 0.
    private static void WaitQuiet(Seen seen)
    {
        Check(seen.WaitFor(() => seen.LevelsOf(0).LastOrDefault() == 0 && seen.LevelsOf(1).LastOrDefault() == 0),
              "activity does not fall back to 0");
    }

    private static readonly List<int> FullDecay = Enumerable.Range(0, 25).Select(i => 24 - i).ToList();

    // The threads of this process that run SCHED_FIFO (policy 1, the 41st
    // field of a task's stat line).
    private static int FifoThreads()
    {
        int n = 0;
        foreach (string task in Directory.GetDirectories("/proc/self/task"))
        {
            string stat;
            try { stat = File.ReadAllText(task + "/stat"); }
            catch (IOException) { continue; } // the thread has ended
            string[] fields = stat.Substring(stat.LastIndexOf(')') + 2).Split(' ');
            if (fields.Length > 38 && fields[38] == "1") n++;
        }
        return n;
    }

    // Scheduling changes only when asked: then exactly one thread, the
    // engine's MIDI thread, runs SCHED_FIFO (the suite runs as root).
    [HostCase]
    private static void RealtimeSchedulingOnlyWhenAsked()
    {
        using (Remote a = new Remote("127.0.0.2")) // holds port 1802, as WaitListening expects
        {
            KoTU hub = new KoTU();
            Seen seen = new Seen();
            seen.Attach(hub);
            Check(hub.RequestRealtimeScheduling(0), "nothing to refuse with no engine");
            hub.InitializeInstance();
            WaitListening(seen);
            CheckEqual(0, FifoThreads(), "SCHED_FIFO threads unasked");
            Check(hub.RequestRealtimeScheduling(12), "real-time scheduling refused to root");
            CheckEqual(1, FifoThreads(), "SCHED_FIFO threads when asked");
            hub.Dispose();
        }
    }

    // Whether `levels` ends in a whole decay, 24 down to 0 in steps of one
    // (a decay of the handshakes may still report its last levels first).
    private static bool EndsInFullDecay(List<int> levels)
    {
        return levels.Count >= FullDecay.Count && levels.Skip(levels.Count - FullDecay.Count).SequenceEqual(FullDecay);
    }

    // Part of the road of a Note on both ways, as a .NET host lives it.
    [HostCase]
    private static void NoteOnBothWays()
    {
        using (Remote a = new Remote("127.0.0.2"), b = new Remote("127.0.0.3"))
        {
            KoTU hub = new KoTU();
            CheckEqual(hub, KoTU._cli_instance, "_cli_instance after construction");
            Seen seen = new Seen();
            seen.Attach(hub);
            hub.ProcessMidiMsg(0x90, 60, 100); // no engine: nothing happens
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            Connect(b);
            Check(seen.WaitFor(() => seen.Status.Last().StartsWith("Connected to: ")),
                  "no \"Connected to\" status text: " + seen.Read(() => seen.Status.Last()));
            WaitQuiet(seen);
            seen.Read(() => { seen.Threads.Clear(); return 0; });

            // The levels reported from here on: each message's decay.
            int inFrom = seen.Read(() => seen.LevelsOf(0).Count);
            a.Send(0x90, 0x3C, 0x64);
            Check(seen.WaitFor(() => seen.Midi.Count == 1), "the Note on did not reach the delegate");
            CheckEqual("144 60 100", seen.Read(() => seen.Midi[0]), "the Note on's values");
            CheckEqual("90 3C 64", Remote.Hex(b.Receive()), "relayed to the other remote");
            Check(!seen.Read(() => seen.Threads.Contains(Thread.CurrentThread.ManagedThreadId)),
                  "a delegate ran on the host's thread");

            int outFrom = seen.Read(() => seen.LevelsOf(1).Count);
            hub.ProcessMidiMsg(0x90, 64, 90);
            CheckEqual("90 40 5A", Remote.Hex(a.Receive()), "the host's Note on at remote a");
            CheckEqual("90 40 5A", Remote.Hex(b.Receive()), "the host's Note on at remote b");
            Func<int, int, List<int>> since = (which, from) => seen.LevelsOf(which).Skip(from).ToList();
            Check(seen.WaitFor(() => EndsInFullDecay(since(0, inFrom)) && EndsInFullDecay(since(1, outFrom))),
                  "levels: in " + string.Join(",", seen.Read(() => since(0, inFrom))) + " out " +
                      string.Join(",", seen.Read(() => since(1, outFrom))));

            hub.Dispose();
            CheckEqual(Remote.Hex(Goodbye), Remote.Hex(a.Receive()), "goodbye at remote a");
            CheckEqual(Remote.Hex(Goodbye), Remote.Hex(b.Receive()), "goodbye at remote b");
            hub.Dispose(); // a second time does nothing
            hub.ProcessMidiMsg(0x90, 60, 100);
            CheckEqual("(nothing)", Remote.Hex(a.Receive(300)), "MIDI after disposal");
        }
    }

    // ProcessMidiMsgToAllBut with the addresses the remote events gave: the
    // remote named hears nothing, the others hear it; a null address is
    // refused.
    [HostCase]
    private static void ToAllButOne()
    {
        using (Remote a = new Remote("127.0.0.2"), b = new Remote("127.0.0.3"), c = new Remote("127.0.0.4"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            Dictionary<string, RemoteAddress> joined = new Dictionary<string, RemoteAddress>();
            hub.RemoteEventCallback = (e, address) => seen.Add(() =>
            {
                if (e == RemoteEvent.Joined) joined[address.Text] = address;
            });
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            Connect(b);
            Connect(c);
            Check(seen.WaitFor(() => joined.Count == 3), "three joins reported");
            RemoteAddress ofA = seen.Read(() => joined["::ffff:127.0.0.2"]);
            RemoteAddress ofB = seen.Read(() => joined["::ffff:127.0.0.3"]);

            Remote[] all = { a, b, c };
            foreach (var step in new[] { new { Except = ofB, Deaf = b }, new { Except = ofA, Deaf = a } })
            {
                hub.ProcessMidiMsgToAllBut(step.Except, 0x80, 60, 0);
                foreach (Remote r in all)
                    CheckEqual(r == step.Deaf ? "(nothing)" : "80 3C 00", Remote.Hex(r.Receive(r == step.Deaf ? 300 : 5000)),
                               "all but " + step.Except.Text + ", at remote " + Array.IndexOf(all, r));
            }
            hub.Dispose();
            foreach (Remote r in all)
                CheckEqual(Remote.Hex(Goodbye), Remote.Hex(r.Receive()), "goodbye at remote " + Array.IndexOf(all, r));
            bool refused = false;
            try
            {
                hub.ProcessMidiMsgToAllBut(null, 0x80, 60, 0);
            }
            catch (ArgumentNullException)
            {
                refused = true;
            }
            Check(refused, "a null address is refused");
            hub.ProcessMidiMsgToAllBut(ofB, 0x80, 60, 0); // no engine: nothing happens
            CheckEqual("(nothing)", Remote.Hex(a.Receive(300)), "MIDI after disposal");
        }
    }

    // How often `part` occurs in `text`.
    private static int Occurrences(string text, string part)
    {
        int n = 0;
        for (int at = text.IndexOf(part, StringComparison.Ordinal); at >= 0;
             at = text.IndexOf(part, at + part.Length, StringComparison.Ordinal))
            ++n;
        return n;
    }

    // A delegate that throws is contained; the engine goes on and the next
    // delegate hears the next message. Each "Host callback ... failed" line
    // goes to standard error, or, while a console-line delegate is set,
    // through it (and nowhere else); one that the console-line delegate
    // itself throws on goes to standard error after that delegate's own.
    // ProcessMidiBytes: the bytes as one datagram to every remote, with one
    // line; what cannot go as one MIDI datagram throws, with nothing sent or
    // printed.
    [HostCase]
    private static void MidiBytes()
    {
        using (Remote a = new Remote("127.0.0.2"), b = new Remote("127.0.0.3"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            List<string> lines = new List<string>();
            hub.ConsoleLineCallback = (stream, kind, line) => seen.Add(() => lines.Add(line));
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            Connect(b);
            Remote[] all = { a, b };
            var cases = new[] {
                new { Bytes = new byte[] { 0xE1, 0x00, 0x40 }, Length = 3, Hex = "E1 00 40", Line = "MIDI bytes: 3 (status: 225)\n" },
                new { Bytes = new byte[] { 0xF0, 0x7D, 0x01, 0xF7, 0x99 }, Length = 4, Hex = "F0 7D 01 F7",
                      Line = "MIDI bytes: 4 (status: 240)\n" },
            };
            foreach (var k in cases)
            {
                hub.ProcessMidiBytes(k.Bytes, k.Length);
                foreach (Remote r in all)
                {
                    CheckEqual(k.Hex, Remote.Hex(r.Receive()), "datagram at remote " + Array.IndexOf(all, r));
                    CheckEqual("(nothing)", Remote.Hex(r.Receive(200)), "one datagram at remote " + Array.IndexOf(all, r));
                }
                Check(seen.WaitFor(() => lines.Contains(k.Line)), "line " + k.Line);
            }
            int before = seen.Read(() => lines.Count);
            var refused = new[] {
                new { Bytes = (byte[])null, Length = 3, Throws = typeof(ArgumentNullException) },
                new { Bytes = new byte[] { 0xE0, 0, 0 }, Length = 0, Throws = typeof(ArgumentOutOfRangeException) },
                new { Bytes = new byte[] { 0xE0, 0, 0 }, Length = 4, Throws = typeof(ArgumentOutOfRangeException) },
                new { Bytes = new byte[1501], Length = 1501, Throws = typeof(ArgumentOutOfRangeException) },
                new { Bytes = new byte[] { 0x00, 0x43 }, Length = 2, Throws = typeof(ArgumentException) },
            };
            refused[3].Bytes[0] = 0xF0;
            foreach (var k in refused)
            {
                Type thrown = null;
                try
                {
                    hub.ProcessMidiBytes(k.Bytes, k.Length);
                }
                catch (ArgumentException e)
                {
                    thrown = e.GetType();
                }
                CheckEqual(k.Throws, thrown, "refused " + Remote.Hex(k.Bytes) + " / " + k.Length);
            }
            foreach (Remote r in all) CheckEqual("(nothing)", Remote.Hex(r.Receive(300)), "sent after a refusal");
            CheckEqual(before, seen.Read(() => lines.Count), "lines after refusals");
        }
    }

    [HostCase]
    private static void ThrowingDelegate()
    {
        const string midiLine = "Host callback SendMidiMessageCallback failed: thrown by the host\n";
        const string levelLine = "Host callback SetIndicatorLevelCallback failed: levels too\n";
        StringWriter errors = new StringWriter();
        // The library's threads write to it while this one reads: both under
        // the synchronized writer's lock.
        TextWriter sync = TextWriter.Synchronized(errors);
        Console.SetError(sync);
        Func<string> Errors = () => { lock (sync) return errors.ToString(); };
        using (Remote a = new Remote("127.0.0.2"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            int midiCalls = 0;
            hub.SendMidiMessageCallback = (s, d1, d2) =>
            {
                seen.Add(() => ++midiCalls);
                throw new InvalidOperationException("thrown by the host");
            };
            // Each level is seen before it throws: once the activity is back
            // at 0 and every level seen has its line, no report is running.
            hub.SetIndicatorLevelCallback = (which, level) =>
            {
                seen.Add(() => seen.Levels.Add(new[] { which, level }));
                throw new ArgumentException("levels too");
            };
            Func<int, Func<string>, bool> settled = (midi, lines) =>
                midiCalls == midi && seen.LevelsOf(0).LastOrDefault() == 0 && seen.LevelsOf(1).LastOrDefault() == 0 &&
                Occurrences(lines(), levelLine) == seen.Levels.Count && Occurrences(lines(), midiLine) == midi;
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            a.Send(0x90, 0x3C, 0x64);
            Check(seen.WaitFor(() => settled(1, Errors)),
                  "the error lines on standard error: " + Errors() + " (levels: " + seen.Read(() => seen.Levels.Count) + ")");

            // Through the console-line delegate.
            var sunk = new StringBuilder();
            var streams = new HashSet<string>();
            hub.ConsoleLineCallback = (stream, kind, line) => seen.Add(() =>
            {
                seen.Lines.Add(line);
                if (!line.StartsWith("Host callback ")) return;
                sunk.Append(line);
                streams.Add(stream + " " + kind);
            });
            string before = Errors();
            a.Send(0x90, 0x3D, 0x64);
            Check(seen.WaitFor(() => Occurrences(sunk.ToString(), levelLine) > 0 && settled(2, () => before + sunk)),
                  "the error lines through the console-line delegate: " + seen.Read(() => sunk.ToString()) +
                      " (levels: " + seen.Read(() => seen.Levels.Count) + ")");
            CheckEqual("Error Event", seen.Read(() => string.Join(",", streams)), "their stream and kind");
            CheckEqual(before, Errors(), "standard error while the console-line delegate was set");

            // A delegate that wants no event lines gets no such line, and
            // nothing goes to standard error either. The Note off's line
            // comes after the Note on's failure on the server thread.
            hub.ConsoleLinesWanted = ConsoleLineKinds.Traffic;
            string sunkBefore = seen.Read(() => sunk.ToString());
            a.Send(0x90, 0x3F, 0x64);
            a.Send(0x80, 0x3F, 0x00);
            Check(seen.WaitFor(() => midiCalls == 4 && seen.Lines.Contains("Note off (channel: 1, note: 63, velocity: 0)\n")),
                  "the Note off after the unwanted failure line: " + string.Join("|", seen.Read(() => seen.Lines.ToArray())));
            CheckEqual(sunkBefore, seen.Read(() => sunk.ToString()), "failure lines that the delegate does not want");
            CheckEqual(before, Errors(), "standard error while the delegate wants no event lines");
            hub.ConsoleLinesWanted = ConsoleLineKinds.All;

            // A console-line delegate that throws.
            hub.ConsoleLineCallback = (stream, kind, line) => { throw new InvalidOperationException("sink broke"); };
            a.Send(0x90, 0x3E, 0x64);
            Check(seen.WaitFor(() => Errors().Contains("Host callback ConsoleLineCallback failed: sink broke\n") &&
                                     Occurrences(Errors(), midiLine) == 2 && midiCalls == 5),
                  "a throwing console-line delegate: " + Errors());
            hub.ConsoleLineCallback = null;

            seen.Attach(hub);
            a.Send(0x80, 0x3C, 0x00);
            Check(seen.WaitFor(() => seen.Midi.Count == 1), "after a throw, the next message");
            CheckEqual("128 60 0", seen.Read(() => seen.Midi[0]), "the Note off's values");
        }
    }

    // Dispose, initialise again; then Dispose from inside a delegate, and
    // initialise once more.
    [HostCase]
    private static void DisposeAndInitializeAgain()
    {
        using (Remote a = new Remote("127.0.0.2"))
        {
            KoTU hub = new KoTU();
            Seen seen = new Seen();
            seen.Attach(hub);
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            hub.Dispose();
            CheckEqual(Remote.Hex(Goodbye), Remote.Hex(a.Receive()), "goodbye");

            seen.Read(() => { seen.Status.Clear(); return 0; });
            hub.InitializeInstance();
            WaitListening(seen); // the first free ports again
            Connect(a);
            Exception inside = null;
            hub.SendMidiMessageCallback = (s, d1, d2) =>
            {
                try
                {
                    hub.ProcessMidiMsg(0xB0, 7, 100);
                    hub.Dispose(); // returns at once; the engine ends on a thread of its own
                }
                catch (Exception e)
                {
                    inside = e;
                }
                seen.Add(() => seen.Midi.Add(s + " " + d1 + " " + d2));
            };
            a.Send(0x90, 0x3C, 0x64);
            Check(seen.WaitFor(() => seen.Midi.Count == 1), "the Note on did not reach the delegate");
            Check(inside == null, "inside the delegate: " + inside);
            CheckEqual("B0 07 64", Remote.Hex(a.Receive()), "MIDI sent from inside the delegate");
            CheckEqual(Remote.Hex(Goodbye), Remote.Hex(a.Receive()), "goodbye of the engine disposed from inside");

            // InitializeInstance first waits for that shutdown, so the new
            // engine binds the first free ports again.
            seen.Read(() => { seen.Status.Clear(); return 0; });
            seen.Attach(hub);
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            a.Send(0x80, 0x3C, 0x00);
            Check(seen.WaitFor(() => seen.Midi.Contains("128 60 0")), "the third engine's Note off");
            hub.Dispose();
        }
    }

    // An object whose finaliser says that it ran.
    private sealed class FinaliserProbe
    {
        private readonly ManualResetEvent ran;

        internal FinaliserProbe(ManualResetEvent ran)
        {
            this.ran = ran;
        }

        ~FinaliserProbe()
        {
            ran.Set();
        }

        // Made on a thread that ends before the collection, so that no
        // stale word on a stack keeps it (mono scans stacks conservatively).
        internal static ManualResetEvent Drop()
        {
            var ran = new ManualResetEvent(false);
            var maker = new Thread(() => GC.KeepAlive(new FinaliserProbe(ran)));
            maker.Start();
            maker.Join();
            return ran;
        }
    }

    // Collects until the finaliser of an object dropped now has run, on a
    // thread of its own: a finaliser that waits (for an engine's shutdown,
    // say) holds up every one after it, and fails the case within `seconds`
    // instead of holding it up.
    private static void CollectWithin(int seconds)
    {
        ManualResetEvent ran = FinaliserProbe.Drop();
        var collector = new Thread(() =>
        {
            do
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            } while (!ran.WaitOne(100));
            GC.Collect();
        }) { IsBackground = true };
        collector.Start();
        Check(ran.WaitOne(seconds * 1000), "the finalisers did not finish within " + seconds + " s: one of them waits");
        Check(collector.Join(seconds * 1000), "the collection did not finish within " + seconds + " s");
    }

    // Components dropped without Dispose while the collector runs: one never
    // initialised, one disposed of, and engines left running. The collector
    // takes the components (all but the newest, _cli_instance) without the
    // finaliser thread ever waiting, and every engine left running goes on
    // serving its remote (it answers a request to join, and says no goodbye)
    // until the program ends.
    [HostCase]
    private static void DroppedComponentsWhileTheCollectorRuns()
    {
        const int engines = 6;
        var dropped = new List<WeakReference>();
        var ports = new List<int>();
        using (Remote a = new Remote("127.0.0.2"))
        {
            bool stop = false;
            var collector = new Thread(() =>
            {
                while (!Volatile.Read(ref stop)) GC.Collect();
            }) { IsBackground = true };
            collector.Start();
            // On a thread of its own, which ends: mono scans stacks
            // conservatively, and a stale word on this one could keep a
            // dropped component alive.
            Exception failed = null;
            var maker = new Thread(() =>
            {
                try
                {
                    dropped.Add(new WeakReference(new KoTU()));
                    KoTU disposed = new KoTU();
                    disposed.InitializeInstance();
                    disposed.Dispose();
                    dropped.Add(new WeakReference(disposed));
                    for (int i = 0; i < engines; ++i)
                    {
                        int port;
                        dropped.Add(StartAndDrop(a, out port));
                        ports.Add(port);
                    }
                }
                catch (Exception e)
                {
                    failed = e;
                }
            });
            maker.Start();
            Check(maker.Join(180000), "the components were not made within 180 s");
            if (failed != null) throw failed;
            Volatile.Write(ref stop, true);
            collector.Join();
            CheckEqual(Enumerable.Range(1803, engines).Select(p => p.ToString()).Aggregate((x, y) => x + " " + y),
                       ports.Select(p => p.ToString()).Aggregate((x, y) => x + " " + y), "the engines' ports");

            // A new component makes the last one collectable too; mono's
            // conservative scan of the stack of a thread that last called
            // into managed code for it may keep it a while longer, so only
            // the earlier ones are counted.
            KoTU last = new KoTU();
            for (int round = 0; round < 10 && dropped.Take(dropped.Count - 1).Any(w => w.IsAlive); ++round)
                CollectWithin(20);
            CheckEqual(0, dropped.Take(dropped.Count - 1).Count(w => w.IsAlive), "dropped components still alive");
            CollectWithin(20); // once they are all gone: their finalisers too

            foreach (int port in ports)
            {
                a.SendTo(port, Control("CONNECT/KoTU"));
                int from;
                byte[] reply = a.Receive(out from);
                CheckEqual(Remote.Hex(Connected), Remote.Hex(reply), "the reply of the dropped engine at " + port);
                CheckEqual(port, from, "the port that replied");
            }
            CheckEqual("(nothing)", Remote.Hex(a.Receive(300)), "what else reached the remote");
            GC.KeepAlive(last);
        }
    }

    // A component, initialised, with `a` connected to it, and dropped.
    private static WeakReference StartAndDrop(Remote a, out int port)
    {
        KoTU hub = new KoTU();
        Seen seen = new Seen();
        seen.Attach(hub);
        if (quietHub) hub.ConsoleLineCallback = (stream, kind, text) => {};
        hub.InitializeInstance();
        // The engines dropped before report to this component now, as it is
        // the newest: their status texts may come here too, later.
        Check(seen.WaitFor(() => seen.Status.Any(t => t.StartsWith("Listening on: "))), "no status text");
        string listening = seen.Read(() => seen.Status.First(t => t.StartsWith("Listening on: ")));
        port = int.Parse(listening.Substring(listening.LastIndexOf(':') + 1));
        a.SendTo(port, Control("CONNECT/KoTU"));
        CheckEqual(Remote.Hex(Connected), Remote.Hex(a.Receive()), "reply to CONNECT/KoTU at " + port);
        return new WeakReference(hub);
    }

    // Reports on the engine's threads while the collector is forced without
    // pause and other threads send MIDI: every message arrives, whole and in
    // order.
    [HostCase]
    private static void CallbacksWhileTheCollectorRuns()
    {
        const int messages = 3000;
        using (Remote a = new Remote("127.0.0.2"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            var received = new List<int>();
            hub.SendMidiMessageCallback = (s, d1, d2) =>
            {
                string garbage = new string('x', 64) + d1; // something for the collector
                seen.Add(() => received.Add(d1 * 128 + d2));
                GC.KeepAlive(garbage);
            };
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);

            bool stop = false;
            var collector = new Thread(() =>
            {
                while (!Volatile.Read(ref stop)) GC.Collect();
            });
            var senders = Enumerable.Range(0, 3).Select(n => new Thread(() =>
            {
                while (!Volatile.Read(ref stop))
                {
                    hub.ProcessMidiMsg(0xB0, n, 1);
                    Thread.Sleep(1);
                }
            })).ToList();
            collector.Start();
            senders.ForEach(t => t.Start());
            // In windows of 50, each sent once the one before has arrived,
            // so that no socket buffer overflows however long the
            // collections stop the server thread.
            bool all = true;
            for (int i = 0; i < messages && all; ++i)
            {
                a.Send(0xB0, (byte)(i / 128), (byte)(i % 128));
                int sent = i + 1;
                if (sent % 50 == 0) all = seen.WaitFor(() => received.Count == sent, 20000);
            }
            Volatile.Write(ref stop, true);
            collector.Join();
            senders.ForEach(t => t.Join());
            Check(all, "received " + seen.Read(() => received.Count) + " of " + messages);
            CheckEqual(true, seen.Read(() => received.SequenceEqual(Enumerable.Range(0, messages))), "in order");
            Check(seen.Read(() => seen.Levels.Count) > 0, "no indicator levels");
        }
    }

    // The reports about remotes: a join, a reconnect and a goodbye with the
    // remote's address, the source of a message, and the admission check,
    // which refuses one address with a reason and throws for another.
    [HostCase]
    private static void RemoteReports()
    {
        StringWriter errors = new StringWriter();
        Console.SetError(TextWriter.Synchronized(errors));
        using (Remote a = new Remote("127.0.0.2"), b = new Remote("127.0.0.3"), c = new Remote("127.0.0.4"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            byte[] joinedBytes = null;
            hub.SendMidiMessageCallback = (s, d1, d2) => seen.Add(() => seen.Remotes.Add("plain " + s));
            hub.RemoteEventCallback = (e, address) => seen.Add(() =>
            {
                seen.Remotes.Add(e + " " + address);
                if (e == RemoteEvent.Joined) joinedBytes = address.GetAddressBytes();
            });
            hub.RemoteMidiMessageCallback = (address, s, d1, d2) =>
                seen.Add(() => seen.Remotes.Add("midi " + address.Text + "/" + address.Port + " " + s + " " + d1 + " " + d2));
            hub.AdmitRemoteCallback = (RemoteAddress address, int connected, ref string reason) =>
            {
                CheckEqual("", reason, "the reason on entry");
                seen.Add(() => seen.Remotes.Add("admit? " + address + " with " + connected));
                if (address.Text == "::ffff:127.0.0.4") throw new InvalidOperationException("no list");
                if (address.Text != "::ffff:127.0.0.3") return true;
                reason = "not on the list";
                return false;
            };
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            b.SendControl("CONNECT/KoTU");
            CheckEqual("(nothing)", Remote.Hex(b.Receive(500)), "the refused remote's reply");
            c.SendControl("CONNECT/KoTU");
            CheckEqual("(nothing)", Remote.Hex(c.Receive(500)), "the reply to a remote whose check threw");
            a.Send(0x90, 0x3C, 0x64);
            Connect(a); // a reconnect: never asked about
            a.SendControl("DISCONNECT/KoTU");
            Check(seen.WaitFor(() => seen.Remotes.Count > 0 && seen.Remotes.Last().StartsWith("Left ")),
                  "no goodbye reported: " + string.Join(" | ", seen.Read(() => seen.Remotes.ToList())));

            string ra = "::ffff:127.0.0.2/" + a.TxPort;
            string expected = string.Join(" | ", new[] {
                "admit? " + ra + " with 0",
                "Joined " + ra,
                "admit? ::ffff:127.0.0.3/" + b.TxPort + " with 1",
                "admit? ::ffff:127.0.0.4/" + c.TxPort + " with 1",
                "plain 144",
                "midi " + ra + " 144 60 100",
                "Reconnected " + ra,
                "Left " + ra,
            });
            CheckEqual(expected, string.Join(" | ", seen.Read(() => seen.Remotes.ToList())), "the reports");
            CheckEqual("00 00 00 00 00 00 00 00 00 00 FF FF 7F 00 00 02", Remote.Hex(joinedBytes),
                       "the joined remote's address bytes");
            Check(!seen.Read(() => seen.Threads.Contains(Thread.CurrentThread.ManagedThreadId)),
                  "a delegate ran on the host's thread");
            string text = errors.ToString();
            Check(text.Contains("Host callback AdmitRemoteCallback failed: no list\n"), "error line: " + text);
        }
    }

    // Forget: the goodbye, the remote removed at once and reported Left with
    // its stored address (port 1802) on the server thread; the answer says
    // whether it was registered.
    [HostCase]
    private static void ForgetARemote()
    {
        using (Remote a = new Remote("127.0.0.2"), b = new Remote("127.0.0.3"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            var joined = new Dictionary<string, RemoteAddress>();
            hub.RemoteEventCallback = (e, address) => seen.Add(() =>
            {
                seen.Remotes.Add(e + " " + address);
                if (e == RemoteEvent.Joined) joined[address.Text] = address;
            });
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            Connect(b);
            Check(seen.WaitFor(() => joined.Count == 2), "the joins were not reported");
            RemoteAddress at = seen.Read(() => joined["::ffff:127.0.0.2"]);
            bool threw = false;
            try { hub.Forget(null); }
            catch (ArgumentNullException) { threw = true; }
            Check(threw, "Forget(null) throws ArgumentNullException");

            Check(hub.Forget(at), "Forget of a registered remote answers true");
            CheckEqual(Remote.Hex(Goodbye), Remote.Hex(a.Receive()), "the forgotten remote's goodbye");
            Check(!hub.Forget(at), "Forget of a forgotten remote answers false");
            Check(seen.WaitFor(() => seen.Remotes.Count == 3), "no Left reported");
            hub.ProcessMidiMsg(0x90, 60, 100);
            CheckEqual("90 3C 64", Remote.Hex(b.Receive()), "the other remote's note");
            CheckEqual("(nothing)", Remote.Hex(a.Receive(300)), "what the forgotten remote is sent");
            string expected = string.Join(" | ", new[] {
                "Joined ::ffff:127.0.0.2/" + a.TxPort,
                "Joined ::ffff:127.0.0.3/" + b.TxPort,
                "Left ::ffff:127.0.0.2/1802",
            });
            CheckEqual(expected, string.Join(" | ", seen.Read(() => seen.Remotes.ToList())), "the reports");
            Check(!seen.Read(() => seen.Threads.Contains(Thread.CurrentThread.ManagedThreadId)),
                  "a delegate ran on the host's thread");
            hub.Dispose();
            Check(!hub.Forget(seen.Read(() => joined["::ffff:127.0.0.3"])), "Forget without an engine answers false");
        }
    }

    // A remote whose program has closed its socket: reported once through
    // RemoteUnreachableCallback, with its stored address, on the server
    // thread; it stays registered and the others hear every copy.
    [HostCase]
    private static void UnreachableRemote()
    {
        using (Remote a = new Remote("127.0.0.2"), b = new Remote("127.0.0.3"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            hub.RemoteEventCallback = (e, address) => seen.Add(() => seen.Remotes.Add(e + " " + address));
            hub.RemoteUnreachableCallback = address => seen.Add(() => seen.Remotes.Add("unreachable " + address));
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            Connect(b);
            Check(seen.WaitFor(() => seen.Remotes.Count == 2), "the joins were not reported");
            a.CloseReceiver();
            for (int i = 0; i < 3; ++i)
            {
                hub.ProcessMidiMsg(0x90, 60 + i, 100);
                CheckEqual("90 " + (60 + i).ToString("X2") + " 64", Remote.Hex(b.Receive()), "copy " + i);
            }
            string report = "unreachable ::ffff:127.0.0.2/1802";
            Check(seen.WaitFor(() => seen.Remotes.Contains(report)), "no report: " +
                  string.Join(" | ", seen.Read(() => seen.Remotes.ToList())));
            Thread.Sleep(300);
            CheckEqual(1, seen.Read(() => seen.Remotes.Count(r => r == report)), "reports of A");
            CheckEqual(3, seen.Read(() => seen.Remotes.Count), "reports in all (two joins, one unreachable)");
            Check(!seen.Read(() => seen.Threads.Contains(Thread.CurrentThread.ManagedThreadId)),
                  "a delegate ran on the host's thread");
        }
    }

    // Each data packet of a registered remote, whole and in a fresh array of
    // exactly its length, after the reports of its first message and before
    // the relay (what the delegate sends reaches the other remote first); a
    // stranger's is not reported, and one that throws is contained.
    [HostCase]
    private static void RemoteDatagrams()
    {
        StringWriter errors = new StringWriter();
        Console.SetError(TextWriter.Synchronized(errors));
        using (Remote a = new Remote("127.0.0.2"), b = new Remote("127.0.0.3"), stranger = new Remote("127.0.0.4"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            hub.SendMidiMessageCallback = (s, d1, d2) => seen.Add(() => seen.Remotes.Add("plain " + s));
            hub.RemoteMidiMessageCallback = (address, s, d1, d2) =>
                seen.Add(() => seen.Remotes.Add("midi " + address + " " + s + " " + d1 + " " + d2));
            hub.RemoteDatagramCallback = (address, bytes, length) =>
            {
                seen.Add(() => seen.Remotes.Add("datagram " + address + " " + Remote.Hex(bytes) + " (" + length + ")"));
                if (bytes[0] == 0xF0) hub.ProcessMidiMsg(0xB0, 7, 100);
                if (bytes[0] == 0xFE) throw new InvalidOperationException("sensed");
            };
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            Connect(b);
            a.Send(0x90, 0x3C, 0x64, 0x40, 0x64, 0x43, 0x64);
            CheckEqual("90 3C 64 40 64 43 64", Remote.Hex(b.Receive()), "the chord, relayed");
            a.Send(0xF0, 0x7D, 0x01, 0xF8, 0x02, 0xF7);
            CheckEqual("B0 07 64", Remote.Hex(b.Receive()), "sent from inside the report, before the relay");
            CheckEqual("F0 7D 01 F8 02 F7", Remote.Hex(b.Receive()), "the SysEx, relayed");
            stranger.Send(0x90, 0x3E, 0x64);
            a.Send(0xFE);
            CheckEqual("FE", Remote.Hex(b.Receive()), "relayed after the report threw");
            Check(seen.WaitFor(() => seen.Remotes.Count >= 5), "reports missing: " +
                  string.Join(" | ", seen.Read(() => seen.Remotes.ToList())));

            string ra = "::ffff:127.0.0.2/" + a.TxPort;
            string expected = string.Join(" | ", new[] {
                "plain 144",
                "midi " + ra + " 144 60 100",
                "datagram " + ra + " 90 3C 64 40 64 43 64 (7)",
                "datagram " + ra + " F0 7D 01 F8 02 F7 (6)",
                "datagram " + ra + " FE (1)",
            });
            CheckEqual(expected, string.Join(" | ", seen.Read(() => seen.Remotes.ToList())), "the reports");
            Check(!seen.Read(() => seen.Threads.Contains(Thread.CurrentThread.ManagedThreadId)),
                  "a delegate ran on the host's thread");
            string text = errors.ToString();
            Check(text.Contains("Host callback RemoteDatagramCallback failed: sensed\n"), "error line: " + text);
        }
    }

    // The commentary through the console-line delegate: each line whole, with
    // its stream and kind, on the thread that printed it; none once the
    // delegate is cleared; "Exiting master." last, on the disposing thread.
    [HostCase]
    private static void ConsoleLines()
    {
        using (Remote a = new Remote("127.0.0.2"))
        {
            KoTU hub = new KoTU();
            Seen seen = new Seen();
            seen.Attach(hub);
            List<string> lines = new List<string>();
            HashSet<int> hostThreadLines = new HashSet<int>();
            int hostThread = Thread.CurrentThread.ManagedThreadId;
            ConsoleLineDelegate sink = (stream, kind, line) => seen.Add(() => {
                lines.Add(stream + " " + kind + " " + line);
                if (Thread.CurrentThread.ManagedThreadId == hostThread) hostThreadLines.Add(lines.Count - 1);
            });
            hub.ConsoleLineCallback = sink;
            CheckEqual(sink, hub.ConsoleLineCallback, "the delegate as set");
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            a.Send(0x90, 0x3C, 0x64);
            Check(seen.WaitFor(() => lines.Contains("Output Traffic Note on (channel: 1, note: 60, velocity: 100)\n")),
                  "no decode line: " + string.Join("|", seen.Read(() => lines.ToArray())));
            string[] got = seen.Read(() => lines.ToArray());
            Check(got.Contains("Output Event Starting server thread...\n"), "start line: " + string.Join("|", got));
            Check(got.Contains("Output Event Cannot bind UDP server port 1802.\n"), "bind line: " + string.Join("|", got));
            Check(got.Contains("Output Event Successfully bound UDP server port 1803.\n"), "bound line");
            Check(got.Contains("Output Traffic Received 13 bytes.\n"), "received line of the request");
            Check(got.Contains("Output Event Control packet: CONNECT/KoTU\n"), "control packet line");
            Check(got.Contains("Output Event New remote: ::ffff:127.0.0.2/" + a.TxPort + " !\n"), "new remote line");
            Check(got.Contains("Output Traffic Received 3 bytes.\n"), "received line of the Note on");
            Check(seen.Read(() => hostThreadLines.Count) == 0, "an engine line ran on the host's thread");

            hub.ProcessMidiMsg(0x90, 64, 90); // printed on this thread
            CheckEqual("90 40 5A", Remote.Hex(a.Receive()), "the host's Note on");
            Check(seen.Read(() => lines.Contains("Output Traffic Note on: 64 (velocity: 90)\n") &&
                                  hostThreadLines.Contains(lines.IndexOf("Output Traffic Note on: 64 (velocity: 90)\n"))),
                  "the host's Note on line, on the host's thread");

            hub.ConsoleLineCallback = null;
            Check(hub.ConsoleLineCallback == null, "the delegate cleared");
            int before = seen.Read(() => lines.Count);
            hub.ProcessMidiMsg(0x90, 65, 90);
            CheckEqual("90 41 5A", Remote.Hex(a.Receive()), "the host's second Note on");
            CheckEqual(before, seen.Read(() => lines.Count), "lines after the delegate was cleared");

            hub.ConsoleLineCallback = sink;
            hub.Dispose();
            CheckEqual(Remote.Hex(Goodbye), Remote.Hex(a.Receive()), "goodbye");
            got = seen.Read(() => lines.ToArray());
            CheckEqual("Output Event Exiting master.", got.Last(), "the last line");
            Check(hostThreadLines.Contains(got.Length - 1), "\"Exiting master.\" on the disposing thread");
        }
    }

    // The program ends with engines it never disposed of (one it holds, two
    // it dropped), while a remote floods one of them: the process ends
    // within seconds of its Main returning, with status 0, and each engine
    // says goodbye to the remote as it goes. The hub is a second run of this
    // program (HubThatEndsRunning), in this namespace.
    [HostCase]
    private static void ExitWithAnEngineRunning()
    {
        using (Remote a = new Remote("127.0.0.2"))
        using (Process hub = StartSelf("--hub-that-ends-running"))
        {
            var output = new Seen();
            var lines = new List<string>();
            var errors = new StringBuilder();
            var readers = new[] {
                new Thread(() => { for (string l; (l = hub.StandardOutput.ReadLine()) != null;) output.Add(() => lines.Add(l)); }),
                new Thread(() => { for (string l; (l = hub.StandardError.ReadLine()) != null;) output.Add(() => errors.AppendLine(l)); }),
            };
            foreach (Thread reader in readers) reader.Start();
            Func<string, string> line = prefix =>
            {
                output.WaitFor(() => lines.Any(l => l.StartsWith(prefix)) || hub.HasExited, 30000);
                return output.Read(() => lines.FirstOrDefault(l => l.StartsWith(prefix)));
            };
            string ready = line("ready ");
            Check(ready != null, "the hub did not start: " + output.Read(() => errors.ToString()));
            int[] ports = ready.Substring(6).Split(' ').Select(int.Parse).ToArray();
            CheckEqual("1803 1804 1805", string.Join(" ", ports), "the engines' ports");
            foreach (int port in ports)
            {
                a.SendTo(port, Control("CONNECT/KoTU"));
                CheckEqual(Remote.Hex(Connected), Remote.Hex(a.Receive()), "reply to CONNECT/KoTU at " + port);
            }
            bool stop = false;
            var flood = new Thread(() =>
            {
                for (int i = 0; !Volatile.Read(ref stop); ++i) a.SendTo(ports[2], 0x90, (byte)(i % 128), 100);
            }) { IsBackground = true };
            flood.Start();
            Check(line("flooded") != null, "the flood did not reach the hub: " + output.Read(() => errors.ToString()));
            hub.StandardInput.WriteLine("end");
            hub.StandardInput.Close();
            var goodbyes = new List<int>();
            DateTime end = DateTime.UtcNow.AddSeconds(20);
            while (goodbyes.Count < ports.Length && DateTime.UtcNow < end)
            {
                int from;
                byte[] d = a.Receive(out from, 1000);
                if (d != null && Remote.Hex(d) == Remote.Hex(Goodbye)) goodbyes.Add(from);
            }
            Volatile.Write(ref stop, true);
            bool ended = hub.WaitForExit(20000);
            if (!ended) hub.Kill();
            Check(ended, "the process did not end within 20 s of its Main returning");
            CheckEqual(0, hub.ExitCode, "the hub's exit status (" + output.Read(() => errors.ToString()) + ")");
            foreach (Thread reader in readers) reader.Join();
            goodbyes.Sort();
            CheckEqual(string.Join(" ", ports), string.Join(" ", goodbyes), "the goodbyes, by the port they came from");
            flood.Join();
        }
    }

    // The hub of ExitWithAnEngineRunning: two components dropped and one held,
    // each with an engine; it says "ready" and the ports, "flooded" once the
    // held one's engine has delivered 100 messages, and returns from Main
    // once its standard input ends, with every engine still running.
    private static bool quietHub; // its commentary would fill the pipe to the test

    private static int HubThatEndsRunning()
    {
        quietHub = true;
        var ports = new List<int>();
        using (Remote holder = new Remote("127.0.0.9")) // holds 1802, as the test's remote does
        {
            var maker = new Thread(() =>
            {
                for (int i = 0; i < 2; ++i)
                {
                    int port;
                    StartAndDrop(holder, out port);
                    ports.Add(port);
                }
            });
            maker.Start();
            maker.Join();
            CollectWithin(20);
        }
        KoTU hub = new KoTU();
        Seen seen = new Seen();
        seen.Attach(hub);
        hub.ConsoleLineCallback = (stream, kind, text) => {};
        hub.InitializeInstance();
        Check(seen.WaitFor(() => seen.Status.Any(t => t.StartsWith("Listening on: "))), "no status text");
        string listening = seen.Read(() => seen.Status.First(t => t.StartsWith("Listening on: ")));
        ports.Add(int.Parse(listening.Substring(listening.LastIndexOf(':') + 1)));
        Console.Out.WriteLine("ready " + string.Join(" ", ports));
        Console.Out.Flush();
        Check(seen.WaitFor(() => seen.Midi.Count > 100, 30000), "the flood does not arrive");
        Console.Out.WriteLine("flooded");
        Console.Out.Flush();
        Console.In.ReadToEnd();
        return 0;
    }

    // This program run again, with `arguments`, by the same runtime, its
    // standard streams redirected.
    private static Process StartSelf(string arguments)
    {
        string runtime = Process.GetCurrentProcess().MainModule.FileName;
        string self = Assembly.GetEntryAssembly().Location;
        string name = Path.GetFileNameWithoutExtension(runtime);
        string prefix = name.StartsWith("mono") ? "--debug \"" + self + "\" " : name == "dotnet" ? "\"" + self + "\" " : "";
        var start = new ProcessStartInfo(runtime, prefix + arguments)
        {
            UseShellExecute = false,
            RedirectStandardInput = true,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        return Process.Start(start);
    }

    [DllImport("libc.so.6", SetLastError = true)]
    private static extern int sethostname(byte[] name, IntPtr length);

    // Names the host with `name`, byte for byte, in the namespace's own host
    // name (run.sh gives each case one: the machine's stays as it is).
    private static void NameTheHost(byte[] name)
    {
        Check(sethostname(name, new IntPtr(name.Length)) == 0,
              "sethostname: errno " + Marshal.GetLastWin32Error());
    }

    // The host's own name, in the "Listening on" status text, with bytes
    // above 0x7F: valid UTF-8 arrives decoded, every byte that is not UTF-8
    // as U+FFFD.
    [HostCase]
    private static void StatusTextBeyondAscii()
    {
        var cases = new[] {
            new { Name = new byte[] { 0x6B, 0xC3, 0xA9, 0x74, 0x75 }, Expected = "Listening on: k\u00E9tu:1803" },
            new { Name = new byte[] { 0xE2, 0x99, 0xAB, 0x2D, 0xF0, 0x9F, 0x8E, 0xB9 },
                  Expected = "Listening on: \u266B-\uD83C\uDFB9:1803" },
            new { Name = new byte[] { 0x6B, 0xFF, 0x74, 0x75 }, Expected = "Listening on: k\uFFFDtu:1803" },
            new { Name = new byte[] { 0x6B, 0x74, 0x75, 0xC3 }, Expected = "Listening on: ktu\uFFFD:1803" },
            new { Name = new byte[] { 0xA9, 0x6B }, Expected = "Listening on: \uFFFDk:1803" },
        };
        using (Remote a = new Remote("127.0.0.2")) // holds 1802: the server takes 1803
        {
            KoTU hub = new KoTU();
            Seen seen = new Seen();
            seen.Attach(hub);
            foreach (var c in cases)
            {
                NameTheHost(c.Name);
                seen.Read(() => { seen.Status.Clear(); return 0; });
                hub.InitializeInstance();
                WaitListening(seen);
                string got = seen.Read(() => seen.Status.Last());
                CheckEqual(Escaped(c.Expected), Escaped(got), "status text of host name " + Remote.Hex(c.Name));
                hub.Dispose();
            }
        }
    }

    // `text` with every character outside printable ASCII as \uXXXX.
    private static string Escaped(string text)
    {
        if (text == null) return "(null)";
        var b = new StringBuilder();
        foreach (char ch in text)
            b.Append(ch >= 0x20 && ch < 0x7F ? ch.ToString() : "\\u" + ((int)ch).ToString("X4"));
        return b.ToString();
    }

    // One row of the re-entrance table: a delegate on one of the threads it
    // runs on.
    private sealed class ReentranceRow
    {
        internal string Name;
        // Sets the row's delegate on `hub`: it records as Seen.Attach's do
        // (into `seen`) and, while `armed` says so, runs `act` once.
        internal Action<KoTU, Seen, Func<bool>, Action> Install;
        // Makes the engine call that delegate on its thread.
        internal Action<KoTU, Seen, Remote, Remote> Trigger;
        // The delegate calls in once the engine has gone (on its last line):
        // a message sent from there goes nowhere.
        internal bool EngineGone;
    }

    // Every delegate on every thread it runs on. A is connected when the
    // trigger runs; B is a stranger to the engine.
    private static List<ReentranceRow> ReentranceRows()
    {
        return new List<ReentranceRow> {
            new ReentranceRow { Name = "SendMidiMessageCallback on the server thread",
                Install = (hub, seen, armed, act) => hub.SendMidiMessageCallback = (s, d1, d2) =>
                {
                    seen.Add(() => seen.Midi.Add(s + " " + d1 + " " + d2));
                    if (armed()) act();
                },
                Trigger = (hub, seen, a, b) => a.Send(0x90, 0x3C, 0x64) },
            new ReentranceRow { Name = "SetStatusMessageCallback on the names thread",
                Install = (hub, seen, armed, act) => hub.SetStatusMessageCallback = text =>
                {
                    seen.Add(() => seen.Status.Add(text));
                    if (armed() && text.StartsWith("Connected to: ")) act();
                },
                Trigger = (hub, seen, a, b) => b.SendControl("CONNECT/KoTU") },
            new ReentranceRow { Name = "SetIndicatorLevelCallback on a decay thread",
                Install = (hub, seen, armed, act) => hub.SetIndicatorLevelCallback = (which, level) =>
                {
                    if (armed()) act();
                },
                Trigger = (hub, seen, a, b) => a.Send(0x90, 0x3C, 0x64) },
            new ReentranceRow { Name = "RemoteEventCallback on the server thread",
                Install = (hub, seen, armed, act) => hub.RemoteEventCallback = (e, address) =>
                {
                    if (armed()) act();
                },
                Trigger = (hub, seen, a, b) => b.SendControl("CONNECT/KoTU") },
            new ReentranceRow { Name = "RemoteMidiMessageCallback on the server thread",
                Install = (hub, seen, armed, act) => hub.RemoteMidiMessageCallback = (address, s, d1, d2) =>
                {
                    if (armed()) act();
                },
                Trigger = (hub, seen, a, b) => a.Send(0x90, 0x3C, 0x64) },
            new ReentranceRow { Name = "RemoteDatagramCallback on the server thread",
                Install = (hub, seen, armed, act) => hub.RemoteDatagramCallback = (address, bytes, length) =>
                {
                    if (armed()) act();
                },
                Trigger = (hub, seen, a, b) => a.Send(0x90, 0x3C, 0x64) },
            new ReentranceRow { Name = "AdmitRemoteCallback on the server thread",
                Install = (hub, seen, armed, act) => hub.AdmitRemoteCallback =
                    (RemoteAddress address, int connected, ref string reason) =>
                    {
                        if (armed()) act();
                        return true;
                    },
                Trigger = (hub, seen, a, b) => b.SendControl("CONNECT/KoTU") },
            ConsoleLineRow("on the server thread", "Received 3 bytes.\n", (hub, seen, a, b) => a.Send(0x90, 0x3C, 0x64)),
            ConsoleLineRow("on the server thread, a stranger's line",
                           "Unknown source without proper connection request.\n",
                           (hub, seen, a, b) => b.Send(0x90, 0x3C, 0x64)),
            ConsoleLineRow("on the discovery thread", "Sending \"PONG/KoTU:1803\" reply to: 127.0.0.2\n", (hub, seen, a, b) =>
            {
                // Once discovery listens: it starts beside the server.
                Check(seen.WaitFor(() => seen.Lines.Contains("Successfully bound UDP auto-discover port 1812.\n")),
                      "discovery did not bind port 1812");
                a.SendTo(1812, Encoding.ASCII.GetBytes("PING/KoTU"));
            }),
            ConsoleLineRow("on a host thread inside ProcessMidiMsg", "Note on: 60 (velocity: 100)\n", (hub, seen, a, b) =>
                Within(20, "ProcessMidiMsg, whose line's delegate calls in", () => hub.ProcessMidiMsg(0x90, 60, 100))),
            new ReentranceRow {
                Name = "ConsoleLineCallback on \"Exiting master.\" of an engine disposed of from SendMidiMessageCallback " +
                       "(on the hand-off thread; without one, on the server thread that finishes the shutdown)",
                EngineGone = true,
                Install = (hub, seen, armed, act) =>
                {
                    int disposed = 0;
                    hub.SendMidiMessageCallback = (s, d1, d2) =>
                    {
                        seen.Add(() => seen.Midi.Add(s + " " + d1 + " " + d2));
                        if (armed() && Interlocked.Exchange(ref disposed, 1) == 0) CallInside(hub.Dispose, true);
                    };
                    hub.ConsoleLineCallback = (stream, kind, text) =>
                    {
                        seen.Add(() => seen.Lines.Add(text));
                        if (armed() && Volatile.Read(ref disposed) == 1 && text == "Exiting master.") act();
                    };
                },
                Trigger = (hub, seen, a, b) => a.Send(0x90, 0x3C, 0x64) },
        };
    }

    // Whether the leg of the table being run has no thread for the hand-off
    // (the system refuses the threads a call from inside starts).
    private static bool noHandOffThread;
    // Whether the system refuses this thread's starts now.
    [ThreadStatic] private static bool refusing;

    // Runs `call` from inside a delegate, in the leg being run: without a
    // hand-off thread, with the system refusing the threads this thread
    // starts, until `call` has returned, or (`keepRefusing`) until the next
    // call from inside on this thread has.
    private static void CallInside(Action call, bool keepRefusing = false)
    {
        if (noHandOffThread && !refusing)
        {
            ThreadsRefused.OnThisThread();
            refusing = true;
        }
        try
        {
            call();
        }
        finally
        {
            if (refusing && !keepRefusing)
            {
                refusing = false;
                ThreadsRefused.Lift();
            }
        }
    }

    // Dispose, InitializeInstance and ProcessMidiMsg from inside every
    // delegate, on every thread it runs on: the first two return at once (the
    // engine's shutdown, and the new engine's start, handed to a thread of
    // their own), the old engine says goodbye, the message sent reaches the
    // remote, and afterwards the host's own Dispose and InitializeInstance
    // neither throw nor wait for ever, and the component runs an engine
    // again.
    [HostCase]
    private static void CallsFromInsideEveryCallback()
    {
        ReentranceTable(false);
    }

    // The same, where no thread can be had for the hand-off: the system
    // refuses the threads that the calling thread starts while it calls in.
    // The engine is shut down all the same (its goodbye sent); Dispose
    // returns normally, InitializeInstance throws SystemException, as the
    // binding says, with no engine running; the host's own calls afterwards
    // return, and the component runs an engine again.
    [HostCase]
    private static void CallsFromInsideEveryCallbackWithNoThreadForTheHandOff()
    {
        ReentranceTable(true);
    }

    private static void ReentranceTable(bool withoutHandOffThread)
    {
        noHandOffThread = withoutHandOffThread;
        var actions = new[] {
            new { Name = "Dispose", Act = (Action<KoTU>)(hub => hub.Dispose()), Sends = false, Ends = true },
            new { Name = "InitializeInstance", Act = (Action<KoTU>)(hub => hub.InitializeInstance()), Sends = false,
                  Ends = true },
            new { Name = "ProcessMidiMsg", Act = (Action<KoTU>)(hub => hub.ProcessMidiMsg(0xB0, 7, 100)), Sends = true,
                  Ends = false },
        }.Where(x => !withoutHandOffThread || x.Ends).ToList(); // only the first two hand off
        using (Remote a = new Remote("127.0.0.2"), b = new Remote("127.0.0.3"))
        {
            foreach (var row in ReentranceRows())
                foreach (var action in actions)
                {
                    string what = action.Name + " from " + row.Name + (withoutHandOffThread ? ", no hand-off thread" : "");
                    KoTU hub = new KoTU();
                    Seen seen = new Seen();
                    seen.Attach(hub);
                    bool armed = false;
                    int acted = 0;
                    bool returned = false; // under seen's lock, as `inside`
                    Exception inside = null;
                    row.Install(hub, seen, () => Volatile.Read(ref armed), () =>
                    {
                        if (Interlocked.Exchange(ref acted, 1) != 0) return;
                        Exception thrown = null;
                        try
                        {
                            CallInside(() => action.Act(hub));
                        }
                        catch (Exception e)
                        {
                            thrown = e;
                        }
                        seen.Add(() => { inside = thrown; returned = true; });
                    });
                    hub.InitializeInstance();
                    WaitListening(seen);
                    ConnectPast(a, "the goodbyes of the engines before");
                    Volatile.Write(ref armed, true);
                    row.Trigger(hub, seen, a, b);
                    Check(seen.WaitFor(() => returned),
                          what + (Volatile.Read(ref acted) == 1 ? ": the call from inside has not returned"
                                                                 : ": the delegate was not called"));
                    if (withoutHandOffThread && action.Name == "InitializeInstance")
                        Check(inside != null && inside.GetType() == typeof(SystemException),
                              what + ": threw " + (inside == null ? "nothing" : inside.ToString()) +
                              ", not SystemException");
                    else
                        Check(inside == null, what + ": " + inside);
                    if (action.Sends && !row.EngineGone)
                        Check(ReceivesAmongOthers(a, "B0 07 64"), what + ": the message did not reach the remote");
                    if (action.Ends || row.EngineGone)
                        Check(ReceivesAmongOthers(a, Remote.Hex(Goodbye)), what + ": the old engine said no goodbye");
                    // The host's own calls, each within a bound.
                    Within(20, what + ", then the host's Dispose", hub.Dispose);
                    seen.Read(() => { seen.Status.Clear(); return 0; });
                    Within(20, what + ", then the host's InitializeInstance", hub.InitializeInstance);
                    WaitListening(seen);
                    Within(20, what + ", then the host's last Dispose", hub.Dispose);
                    GC.KeepAlive(hub);
                }
        }
    }

    // Whether `hex` reaches `remote` within 5 s, whatever comes before it.
    private static bool ReceivesAmongOthers(Remote remote, string hex)
    {
        DateTime end = DateTime.UtcNow.AddSeconds(5);
        while (DateTime.UtcNow < end)
        {
            byte[] d = remote.Receive(1000);
            if (d != null && Remote.Hex(d) == hex) return true;
        }
        return false;
    }

    // Connects `remote`, passing over what the engines before sent it and it
    // has not read (their goodbyes, a host's note).
    private static void ConnectPast(Remote remote, string what)
    {
        remote.SendControl("CONNECT/KoTU");
        while (true)
        {
            byte[] reply = remote.Receive();
            Check(reply != null, "no reply to CONNECT/KoTU (" + what + ")");
            if (Remote.Hex(reply) == Remote.Hex(Connected)) return;
        }
    }

    // A row of the table above for the console-line delegate, acting on the
    // line `line`.
    private static ReentranceRow ConsoleLineRow(string thread, string line, Action<KoTU, Seen, Remote, Remote> trigger)
    {
        return new ReentranceRow {
            Name = "ConsoleLineCallback " + thread,
            Install = (hub, seen, armed, act) => hub.ConsoleLineCallback = (stream, kind, text) =>
            {
                seen.Add(() => seen.Lines.Add(text));
                if (armed() && text == line) act();
            },
            Trigger = trigger,
        };
    }

    // Runs `call`, failing the case if it throws or has not returned within
    // `seconds` (a call that waits for ever).
    private static void Within(int seconds, string what, Action call)
    {
        Exception failed = null;
        var thread = new Thread(() =>
        {
            try
            {
                call();
            }
            catch (Exception e)
            {
                failed = e;
            }
        }) { IsBackground = true };
        thread.Start();
        Check(thread.Join(seconds * 1000), what + " has not returned within " + seconds + " s");
        Check(failed == null, what + ": " + failed);
    }

    [DllImport("kotu", EntryPoint = "kotu_shim_registered", CallingConvention = CallingConvention.Winapi)]
    private static extern int Registered([MarshalAs(UnmanagedType.LPStr)] string setter);

    // The optional callbacks reach into the library only while their
    // delegates are set (unset, they cost the engine nothing), whether they
    // are set and cleared on the host's thread or from inside a callback;
    // the three fields' callbacks are registered from the start.
    [HostCase(Shim = true)]
    private static void OptionalCallbacksRegisteredOnlyWhileSet()
    {
        var slots = new[] {
            new { Setter = "kotu_set_remote_event_callback",
                  Set = (Action<KoTU>)(h => h.RemoteEventCallback = (e, address) => {}),
                  Clear = (Action<KoTU>)(h => h.RemoteEventCallback = null) },
            new { Setter = "kotu_set_remote_midi_message_callback",
                  Set = (Action<KoTU>)(h => h.RemoteMidiMessageCallback = (address, s, d1, d2) => {}),
                  Clear = (Action<KoTU>)(h => h.RemoteMidiMessageCallback = null) },
            new { Setter = "kotu_set_admit_remote_callback",
                  Set = (Action<KoTU>)(h => h.AdmitRemoteCallback = (RemoteAddress address, int n, ref string why) => true),
                  Clear = (Action<KoTU>)(h => h.AdmitRemoteCallback = null) },
            new { Setter = "kotu_set_console_line_callback",
                  Set = (Action<KoTU>)(h => h.ConsoleLineCallback = (stream, kind, line) => {}),
                  Clear = (Action<KoTU>)(h => h.ConsoleLineCallback = null) },
            new { Setter = "kotu_set_remote_unreachable_callback",
                  Set = (Action<KoTU>)(h => h.RemoteUnreachableCallback = address => {}),
                  Clear = (Action<KoTU>)(h => h.RemoteUnreachableCallback = null) },
            new { Setter = "kotu_set_remote_datagram_callback",
                  Set = (Action<KoTU>)(h => h.RemoteDatagramCallback = (address, bytes, length) => {}),
                  Clear = (Action<KoTU>)(h => h.RemoteDatagramCallback = null) },
        };
        Func<string> states = () => string.Join(" ", slots.Select(x => Registered(x.Setter)));
        using (Remote a = new Remote("127.0.0.2"))
        using (KoTU hub = new KoTU())
        {
            CheckEqual("1 1 1", string.Join(" ", new[] { "kotu_set_send_midi_message_callback",
                                                          "kotu_set_status_message_callback",
                                                          "kotu_set_indicator_level_callback" }.Select(Registered)),
                       "the fields' callbacks");
            CheckEqual("-1 -1 -1 -1 -1 -1", states(), "the optional callbacks before any was set (-1: never registered)");
            Seen seen = new Seen();
            seen.Attach(hub);
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            foreach (var slot in slots)
            {
                slot.Set(hub);
                CheckEqual(1, Registered(slot.Setter), slot.Setter + " once its delegate is set");
                slot.Set(hub);
                slot.Clear(hub);
                CheckEqual(0, Registered(slot.Setter), slot.Setter + " once its delegate is cleared");
            }

            hub.SendMidiMessageCallback = (s, d1, d2) =>
            {
                foreach (var slot in slots) (d1 == 1 ? slot.Set : slot.Clear)(hub);
                seen.Add(() => seen.Midi.Add(s + " " + d1 + " " + d2));
            };
            a.Send(0x90, 1, 100);
            Check(seen.WaitFor(() => seen.Midi.Count == 1), "the first Note on did not arrive");
            CheckEqual("1 1 1 1 1 1", states(), "set from inside a callback");
            a.Send(0x90, 2, 100);
            Check(seen.WaitFor(() => seen.Midi.Count == 2), "the second Note on did not arrive");
            CheckEqual("0 0 0 0 0 0", states(), "cleared from inside a callback");
        }
    }

    // The cases, by name.
    private static Dictionary<string, MethodInfo> Cases()
    {
        return typeof(HostTest).GetMethods(BindingFlags.Static | BindingFlags.NonPublic)
            .Where(m => m.GetCustomAttributes(typeof(HostCaseAttribute), false).Length > 0)
            .OrderBy(m => m.Name, StringComparer.Ordinal)
            .ToDictionary(m => m.Name);
    }

    [DllImport("libc.so.6", EntryPoint = "_exit")]
    private static extern void ExitNow(int status);

    private static int Main(string[] args)
    {
        var cases = Cases();
        TextWriter stderr = Console.Error; // some cases capture Console.Error
        if (args.Length == 1 && args[0] == "--list")
        {
            foreach (MethodInfo m in cases.Values)
            {
                var info = (HostCaseAttribute)m.GetCustomAttributes(typeof(HostCaseAttribute), false)[0];
                Console.Out.WriteLine(m.Name + (info.Shim ? " shim" : ""));
            }
            return 0;
        }
        MethodInfo run;
        bool hub = args.Length == 1 && args[0] == "--hub-that-ends-running";
        if (!hub && (args.Length != 1 || !cases.TryGetValue(args[0], out run)))
        {
            Console.Error.WriteLine("usage: HostTest.exe --list|" + string.Join("|", cases.Keys));
            return 2;
        }
        try
        {
            if (hub) return HubThatEndsRunning();
            cases[args[0]].Invoke(null, null);
        }
        catch (Exception e)
        {
            Exception what = e is TargetInvocationException && e.InnerException != null ? e.InnerException : e;
            Console.Out.Flush();
            stderr.WriteLine("FAIL " + args[0] + ": " + (what is CheckFailed ? what.Message : what.ToString()));
            stderr.Flush();
            // At once: what failed may be what would hold the runtime's
            // shutdown up (a finaliser that waits, an engine's thread).
            ExitNow(1);
        }
        Console.Out.WriteLine("\nPASS " + args[0]);
        return 0;
    }
}
