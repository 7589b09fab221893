// A .NET host of KoTUCLI.KoTU, run with mono against libkotu.so in a network
// namespace of its own (run.sh), with remotes on loopback addresses: each
// case is one run of the program, named on the command line; it prints what
// failed and exits 1, or exits 0.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using KoTUCLI;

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

    internal void SendControl(string text)
    {
        byte[] packet = new byte[text.Length + 1];
        for (int i = 0; i < text.Length; ++i) packet[i + 1] = (byte)text[i];
        Send(packet);
    }

    // The next datagram, or null within `milliseconds`.
    internal byte[] Receive(int milliseconds = 5000)
    {
        rx.Client.ReceiveTimeout = milliseconds;
        try
        {
            IPEndPoint from = null;
            return rx.Receive(ref from);
        }
        catch (SocketException)
        {
            return null;
        }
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
        Thread.Sleep(200);
    }

    private static readonly List<int> FullDecay = Enumerable.Range(0, 25).Select(i => 24 - i).ToList();

    // Part of the road of a Note on both ways, as a .NET host lives it.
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
            seen.Read(() => { seen.Levels.Clear(); seen.Threads.Clear(); return 0; });

            a.Send(0x90, 0x3C, 0x64);
            Check(seen.WaitFor(() => seen.Midi.Count == 1), "the Note on did not reach the delegate");
            CheckEqual("144 60 100", seen.Read(() => seen.Midi[0]), "the Note on's values");
            CheckEqual("90 3C 64", Remote.Hex(b.Receive()), "relayed to the other remote");
            Check(!seen.Read(() => seen.Threads.Contains(Thread.CurrentThread.ManagedThreadId)),
                  "a delegate ran on the host's thread");

            hub.ProcessMidiMsg(0x90, 64, 90);
            CheckEqual("90 40 5A", Remote.Hex(a.Receive()), "the host's Note on at remote a");
            CheckEqual("90 40 5A", Remote.Hex(b.Receive()), "the host's Note on at remote b");
            Check(seen.WaitFor(() => seen.LevelsOf(0).SequenceEqual(FullDecay) && seen.LevelsOf(1).SequenceEqual(FullDecay)),
                  "levels: in " + string.Join(",", seen.Read(() => seen.LevelsOf(0))) + " out " +
                      string.Join(",", seen.Read(() => seen.LevelsOf(1))));

            hub.Dispose();
            CheckEqual(Remote.Hex(Goodbye), Remote.Hex(a.Receive()), "goodbye at remote a");
            CheckEqual(Remote.Hex(Goodbye), Remote.Hex(b.Receive()), "goodbye at remote b");
            hub.Dispose(); // a second time does nothing
            hub.ProcessMidiMsg(0x90, 60, 100);
            CheckEqual("(nothing)", Remote.Hex(a.Receive(300)), "MIDI after disposal");
        }
    }

    // A delegate that throws is contained; the engine goes on and the next
    // delegate hears the next message.
    private static void ThrowingDelegate()
    {
        StringWriter errors = new StringWriter();
        Console.SetError(TextWriter.Synchronized(errors));
        using (Remote a = new Remote("127.0.0.2"))
        using (KoTU hub = new KoTU())
        {
            Seen seen = new Seen();
            seen.Attach(hub);
            hub.SendMidiMessageCallback = (s, d1, d2) => { throw new InvalidOperationException("thrown by the host"); };
            hub.SetIndicatorLevelCallback = (which, level) => { throw new ArgumentException("levels too"); };
            hub.InitializeInstance();
            WaitListening(seen);
            Connect(a);
            a.Send(0x90, 0x3C, 0x64);
            Check(seen.WaitFor(() => errors.ToString().Contains("SendMidiMessageCallback")), "no error line");
            Thread.Sleep(300);
            string text = errors.ToString();
            Check(text.Contains("Host callback SendMidiMessageCallback failed: thrown by the host\n"), "error line: " + text);
            Check(text.Contains("Host callback SetIndicatorLevelCallback failed: levels too\n"), "error line: " + text);

            seen.Attach(hub);
            a.Send(0x80, 0x3C, 0x00);
            Check(seen.WaitFor(() => seen.Midi.Count == 1), "after a throw, the next message");
            CheckEqual("128 60 0", seen.Read(() => seen.Midi[0]), "the Note off's values");
        }
    }

    // Dispose, initialise again; then Dispose from inside a delegate, and
    // initialise once more.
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

    // Components dropped without Dispose, while the collector runs: each is
    // finalised and its engine shut down (its remote hears the goodbye), and
    // nothing crashes.
    private static void DroppedComponentsAreFinalised()
    {
        const int count = 12;
        var dropped = new List<WeakReference>();
        int goodbyes = 0;
        using (Remote a = new Remote("127.0.0.2"))
        {
            for (int i = 0; i < count; ++i)
            {
                // On a thread of its own, which ends: mono scans stacks
                // conservatively, and a stale word on this one could keep a
                // dropped component alive.
                Exception failed = null;
                var maker = new Thread(() =>
                {
                    try
                    {
                        dropped.Add(StartAndDrop(a, ref goodbyes));
                    }
                    catch (Exception e)
                    {
                        failed = e;
                    }
                });
                maker.Start();
                maker.Join();
                if (failed != null) throw failed;
                GC.Collect();
                GC.WaitForPendingFinalizers();
                // All but the newest (still _cli_instance) are unreachable;
                // their engines are shut down one after another, each after
                // its activity decay (about 1.3 s).
                CountGoodbyes(a, i, ref goodbyes);
            }
            // The last one is _cli_instance; a new component releases it.
            // (Mono's conservative scan of the stack of that engine's server
            // thread, which last called into managed code for it, may keep
            // it a while longer: only the earlier ones are counted.)
            KoTU last = new KoTU();
            for (int round = 0; round < 20; ++round)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            CheckEqual(0, dropped.Take(count - 1).Count(w => w.IsAlive), "dropped components still alive");
            CountGoodbyes(a, count - 1, ref goodbyes);
            Check(goodbyes >= count - 1, "goodbyes of the dropped components' engines: " + goodbyes);
            GC.KeepAlive(last);
        }
    }

    // Reads what reaches `a` until `goodbyes` has reached `expected` (or 30 s
    // have passed).
    private static void CountGoodbyes(Remote a, int expected, ref int goodbyes)
    {
        DateTime end = DateTime.UtcNow.AddSeconds(30);
        while (goodbyes < expected && DateTime.UtcNow < end)
        {
            byte[] d = a.Receive(1000);
            if (d != null && Remote.Hex(d) == Remote.Hex(Goodbye)) ++goodbyes;
        }
    }

    // A component, initialised, with `a` connected to it, and dropped. Counts
    // the goodbyes of earlier ones that arrive meanwhile.
    private static WeakReference StartAndDrop(Remote a, ref int goodbyes)
    {
        KoTU hub = new KoTU();
        Seen seen = new Seen();
        seen.Attach(hub);
        hub.InitializeInstance();
        Check(seen.WaitFor(() => seen.Status.Count > 0 && seen.Status.Last().StartsWith("Listening on: ")),
              "no status text");
        string listening = seen.Read(() => seen.Status.Last());
        a.HubPort = int.Parse(listening.Substring(listening.LastIndexOf(':') + 1));
        a.SendControl("CONNECT/KoTU");
        while (true)
        {
            byte[] d = a.Receive();
            Check(d != null, "no reply from the engine at " + a.HubPort);
            if (Remote.Hex(d) == Remote.Hex(Goodbye))
                ++goodbyes;
            else
            {
                CheckEqual(Remote.Hex(Connected), Remote.Hex(d), "reply to CONNECT/KoTU");
                break;
            }
        }
        return new WeakReference(hub);
    }

    // Reports on the engine's threads while the collector is forced without
    // pause and other threads send MIDI: every message arrives, whole and in
    // order.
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

    // The program ends with an engine it never disposed of, while a remote
    // floods it: the runtime shuts down cleanly.
    // The commentary through the console-line delegate: each line whole, with
    // its stream and kind, on the thread that printed it; none once the
    // delegate is cleared; "Exiting master." last, on the disposing thread.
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

    private static void ExitWithAnEngineRunning()
    {
        Remote a = new Remote("127.0.0.2");
        KoTU hub = new KoTU();
        Seen seen = new Seen();
        seen.Attach(hub);
        hub.InitializeInstance();
        WaitListening(seen);
        Connect(a);
        var flood = new Thread(() =>
        {
            for (int i = 0;; ++i) a.Send(0x90, (byte)(i % 128), 100);
        }) { IsBackground = true };
        flood.Start();
        Check(seen.WaitFor(() => seen.Midi.Count > 100), "the flood does not arrive");
    }

    [DllImport("libc", SetLastError = true)]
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

    private static readonly Dictionary<string, Action> Cases = new Dictionary<string, Action>
    {
        { "NoteOnBothWays", NoteOnBothWays },
        { "ThrowingDelegate", ThrowingDelegate },
        { "DisposeAndInitializeAgain", DisposeAndInitializeAgain },
        { "DroppedComponentsAreFinalised", DroppedComponentsAreFinalised },
        { "CallbacksWhileTheCollectorRuns", CallbacksWhileTheCollectorRuns },
        { "ExitWithAnEngineRunning", ExitWithAnEngineRunning },
        { "RemoteReports", RemoteReports },
        { "ConsoleLines", ConsoleLines },
        { "StatusTextBeyondAscii", StatusTextBeyondAscii },
    };

    private static int Main(string[] args)
    {
        Action run;
        if (args.Length != 1 || !Cases.TryGetValue(args[0], out run))
        {
            Console.Error.WriteLine("usage: HostTest.exe " + string.Join("|", Cases.Keys));
            return 2;
        }
        try
        {
            run();
        }
        catch (CheckFailed e)
        {
            Console.Out.Flush();
            Console.Error.WriteLine("FAIL " + args[0] + ": " + e.Message);
            return 1;
        }
        Console.Out.WriteLine("\nPASS " + args[0]);
        return 0;
    }
}
