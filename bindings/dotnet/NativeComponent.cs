// The native component (a kotu_component of the C interface) that a KoTU
// owns, and what joins the two: the callbacks native code calls, which find
// their KoTU through a number of its own; the destruction of components that
// were dropped; and the engines' shutdown when the program ends.
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace KoTUCLI
{
    // Owns one kotu_component from kotu_create until the runtime finds it
    // unreachable: then it is dropped (Callbacks.Drop). While an engine may
    // run in it (from InitializeInstance until Dispose) the table of
    // components holds it (Keep), so that it is never found unreachable
    // then: a dropped KoTU leaves its engine running.
    internal sealed class NativeComponent : SafeHandle
    {
        private long number;

        private NativeComponent() : base(IntPtr.Zero, true) {}

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        // The native callbacks that are registered only while the KoTU's
        // delegate for them is set (the first three, the MIDI message, the
        // status text and the indicator level, are always registered: the
        // bridge reads their fields on every report).
        internal enum Slot
        {
            RemoteEvent,
            RemoteMidi,
            AdmitRemote,
            ConsoleLine,
            RemoteUnreachable,
            RemoteDatagram,
        }

        // A new native component, made the one every engine reports to, with
        // the three fields' callbacks set to reach `owner`.
        internal static NativeComponent Create(KoTU owner)
        {
            NativeComponent component;
            Native.Check(Native.kotu_create(out component), "KoTU()");
            try
            {
                component.number = Callbacks.Register(owner, component.handle);
                IntPtr user = new IntPtr(component.number);
                Native.Check(Native.kotu_set_send_midi_message_callback(component, Callbacks.Midi, user), "KoTU()");
                Native.Check(Native.kotu_set_status_message_callback(component, Callbacks.Status, user), "KoTU()");
                Native.Check(Native.kotu_set_indicator_level_callback(component, Callbacks.Level, user), "KoTU()");
            }
            catch
            {
                // Dropped at once: no report reaches it any more.
                component.Dispose();
                throw;
            }
            return component;
        }

        // Registers the native callback for `slot`, reaching this component's
        // KoTU, or clears it.
        internal void Route(Slot slot, bool on)
        {
            IntPtr user = on ? new IntPtr(number) : IntPtr.Zero;
            int result;
            switch (slot)
            {
                case Slot.RemoteEvent:
                    result = on ? Native.kotu_set_remote_event_callback(this, Callbacks.RemoteEvents, user)
                                : Native.ClearRemoteEventCallback(this, IntPtr.Zero, IntPtr.Zero);
                    break;
                case Slot.RemoteMidi:
                    result = on ? Native.kotu_set_remote_midi_message_callback(this, Callbacks.RemoteMidi, user)
                                : Native.ClearRemoteMidiCallback(this, IntPtr.Zero, IntPtr.Zero);
                    break;
                case Slot.AdmitRemote:
                    result = on ? Native.kotu_set_admit_remote_callback(this, Callbacks.Admit, user)
                                : Native.ClearAdmitCallback(this, IntPtr.Zero, IntPtr.Zero);
                    break;
                case Slot.RemoteUnreachable:
                    result = on ? Native.kotu_set_remote_unreachable_callback(this, Callbacks.RemoteUnreachable, user)
                                : Native.ClearRemoteUnreachableCallback(this, IntPtr.Zero, IntPtr.Zero);
                    break;
                case Slot.RemoteDatagram:
                    result = on ? Native.kotu_set_remote_datagram_callback(this, Callbacks.RemoteDatagram, user)
                                : Native.ClearRemoteDatagramCallback(this, IntPtr.Zero, IntPtr.Zero);
                    break;
                default:
                    result = on ? Native.kotu_set_console_line_callback(this, Callbacks.ConsoleLine, user)
                                : Native.ClearConsoleLineCallback(this, IntPtr.Zero, IntPtr.Zero);
                    break;
            }
            Native.Check(result, slot + "Callback");
        }

        // Holds this component in the table (true) from before its engine
        // starts until after it was disposed of (false).
        internal void Keep(bool keep)
        {
            Callbacks.Keep(number, keep ? this : null);
        }

        protected override bool ReleaseHandle()
        {
            if (number == 0)
                Native.kotu_destroy(handle); // never registered: nothing of it can be running
            else
                Callbacks.Drop(number);
            return true;
        }
    }

    // The callbacks native code calls: static delegates, so that they live as
    // long as the program and no collection can take them away from native
    // code; the `user` argument is the number under which the KoTU is found,
    // by a weak reference, so that a KoTU dropped by its host is never kept
    // alive by its callbacks. Nothing thrown here reaches native code.
    internal static class Callbacks
    {
        internal static readonly Native.MidiCallback Midi = OnMidi;
        internal static readonly Native.StatusCallback Status = OnStatus;
        internal static readonly Native.LevelCallback Level = OnLevel;
        internal static readonly Native.ConsoleLineCallback ConsoleLine = OnConsoleLine;
        internal static readonly Native.RemoteEventCallback RemoteEvents = OnRemoteEvent;
        internal static readonly Native.RemoteMidiCallback RemoteMidi = OnRemoteMidi;
        internal static readonly Native.AdmitCallback Admit = OnAdmit;
        internal static readonly Native.RemoteUnreachableCallback RemoteUnreachable = OnRemoteUnreachable;
        internal static readonly Native.RemoteDatagramCallback RemoteDatagram = OnRemoteDatagram;

        // A native component from kotu_create until kotu_destroy has
        // returned for it.
        private sealed class Entry
        {
            internal volatile WeakReference<KoTU> Owner; // null once dropped
            internal IntPtr Handle;
            internal NativeComponent Kept; // while an engine may run in it
            internal bool Destroying; // taken by the reaper
        }

        // Lock serialises the changes below; the callbacks only read Live,
        // Owner and exiting, without it: a report passes here for every
        // datagram of every engine, and must not wait for another's.
        private static readonly object Lock = new object();
        private static readonly ConcurrentDictionary<long, Entry> Live =
            new ConcurrentDictionary<long, Entry>(); // changed under Lock
        private static readonly Queue<long> Dropped = new Queue<long>();                    // guarded by Lock
        private static long last;                                                         // guarded by Lock
        private static volatile bool exiting;                                             // set under Lock
        private static Thread reaper;                                                     // guarded by Lock

        static Callbacks()
        {
            AppDomain.CurrentDomain.ProcessExit += (sender, e) => StopAll();
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => StopAll();
        }

        internal static long Register(KoTU owner, IntPtr handle)
        {
            lock (Lock)
            {
                long n = ++last;
                Live[n] = new Entry { Owner = new WeakReference<KoTU>(owner), Handle = handle };
                return n;
            }
        }

        internal static void Keep(long number, NativeComponent component)
        {
            lock (Lock)
            {
                Entry entry;
                if (Live.TryGetValue(number, out entry)) entry.Kept = component;
            }
        }

        // The component `number` was dropped (its NativeComponent finalised):
        // no callback reaches its KoTU any more, and the reaper thread
        // destroys it, which may take the engine's shutdown (about 1.3 s at
        // most) and must not hold up the finaliser thread. Never throws: where
        // no thread can be started, the component is left to StopAll.
        internal static void Drop(long number)
        {
            lock (Lock)
            {
                Entry entry;
                if (!Live.TryGetValue(number, out entry)) return;
                entry.Owner = null;
                if (exiting) return; // StopAll has it
                try
                {
                    if (reaper == null)
                    {
                        Thread thread = new Thread(Reap) { IsBackground = true, Name = "KoTUCLI reaper" };
                        thread.Start();
                        reaper = thread;
                    }
                }
                catch (Exception)
                {
                    return;
                }
                Dropped.Enqueue(number);
                Monitor.PulseAll(Lock);
            }
        }

        private static void Reap()
        {
            while (true)
            {
                long number;
                IntPtr handle;
                lock (Lock)
                {
                    while (Dropped.Count == 0 || exiting)
                    {
                        if (exiting) return; // StopAll has what is left
                        Monitor.Wait(Lock);
                    }
                    number = Dropped.Dequeue();
                    Entry entry = Live[number];
                    entry.Destroying = true;
                    handle = entry.Handle;
                }
                Native.kotu_destroy(handle);
                lock (Lock)
                {
                    Entry gone;
                    Live.TryRemove(number, out gone);
                }
            }
        }

        // The KoTU that `user` names, or null once it was dropped or the
        // program is ending. Takes no lock.
        private static KoTU Find(IntPtr user)
        {
            Entry entry;
            KoTU owner;
            if (exiting || !Live.TryGetValue(user.ToInt64(), out entry)) return null;
            WeakReference<KoTU> reference = entry.Owner;
            if (reference == null || !reference.TryGetTarget(out owner)) return null;
            return owner;
        }

        // As the runtime shuts down (ProcessExit), engines that were never
        // disposed of may still be running: those of components the host
        // still holds, and of dropped ones the reaper has not reached. Mono
        // waits for every thread that has ever run managed code, the
        // engines' among them, so they must end: each such engine is
        // disposed of here (its remotes hear their goodbyes), its callbacks
        // cleared first, so that no report enters managed code any more.
        // What the reaper is destroying at that moment it finishes itself.
        private static void StopAll()
        {
            List<IntPtr> running = new List<IntPtr>();
            lock (Lock)
            {
                if (exiting) return;
                exiting = true;
                foreach (Entry entry in Live.Values)
                    if (!entry.Destroying) running.Add(entry.Handle);
                Monitor.PulseAll(Lock);
            }
            // Not under the lock: a report that is running needs it to finish,
            // and disposal waits for it.
            foreach (IntPtr handle in running)
            {
                Native.ClearMidiCallback(handle, IntPtr.Zero, IntPtr.Zero);
                Native.ClearStatusCallback(handle, IntPtr.Zero, IntPtr.Zero);
                Native.ClearLevelCallback(handle, IntPtr.Zero, IntPtr.Zero);
                Native.ClearRemoteEventCallback(handle, IntPtr.Zero, IntPtr.Zero);
                Native.ClearRemoteMidiCallback(handle, IntPtr.Zero, IntPtr.Zero);
                Native.ClearAdmitCallback(handle, IntPtr.Zero, IntPtr.Zero);
                Native.ClearRemoteUnreachableCallback(handle, IntPtr.Zero, IntPtr.Zero);
                Native.ClearRemoteDatagramCallback(handle, IntPtr.Zero, IntPtr.Zero);
                // The engine's last lines go to the console again.
                Native.ClearConsoleLineCallback(handle, IntPtr.Zero, IntPtr.Zero);
                Native.DisposeEngine(handle);
            }
        }

        private static void OnMidi(IntPtr user, int status, int data1, int data2)
        {
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                SendMidiMessageDelegate callback = owner == null ? null : Volatile.Read(ref owner.SendMidiMessageCallback);
                if (callback != null) callback(status, data1, data2);
            }
            catch (Exception e)
            {
                Contain(owner, "SendMidiMessageCallback", e);
            }
        }

        private static void OnStatus(IntPtr user, IntPtr text, int length)
        {
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                SetStatusMessageDelegate callback = owner == null ? null : Volatile.Read(ref owner.SetStatusMessageCallback);
                // The text is converted only when a callback will receive it.
                if (callback != null) callback(StatusText.FromNative(text, length));
            }
            catch (Exception e)
            {
                Contain(owner, "SetStatusMessageCallback", e);
            }
        }

        private static void OnLevel(IntPtr user, int indicator, int level)
        {
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                SetIndicatorLevelDelegate callback = owner == null ? null : Volatile.Read(ref owner.SetIndicatorLevelCallback);
                if (callback != null) callback(indicator, level);
            }
            catch (Exception e)
            {
                Contain(owner, "SetIndicatorLevelCallback", e);
            }
        }

        private static void OnConsoleLine(IntPtr user, int stream, int kind, IntPtr text, int length)
        {
            string line = null;
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                ConsoleLineDelegate callback = owner == null ? null : owner.ConsoleLineCallback;
                if (callback == null) return;
                line = StatusText.FromNative(text, length);
                callback((ConsoleStream)stream, (ConsoleLineKind)kind, line);
            }
            catch (Exception e)
            {
                Contain(owner, "ConsoleLineCallback", e);
                // The line is not lost: it goes where the library would have
                // printed it.
                try
                {
                    if (line != null) (stream == 2 ? Console.Error : Console.Out).Write(line);
                }
                catch
                {
                    // Nowhere to put it.
                }
            }
        }

        private static void OnRemoteEvent(IntPtr user, int remoteEvent, IntPtr address, IntPtr text)
        {
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                RemoteEventDelegate callback = owner == null ? null : owner.RemoteEventCallback;
                if (callback != null) callback((RemoteEvent)remoteEvent, new RemoteAddress(address, text));
            }
            catch (Exception e)
            {
                Contain(owner, "RemoteEventCallback", e);
            }
        }

        private static void OnRemoteMidi(IntPtr user, IntPtr source, IntPtr text, int status, int data1, int data2)
        {
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                RemoteMidiMessageDelegate callback =
                    owner == null ? null : owner.RemoteMidiMessageCallback;
                if (callback != null) callback(new RemoteAddress(source, text), status, data1, data2);
            }
            catch (Exception e)
            {
                Contain(owner, "RemoteMidiMessageCallback", e);
            }
        }

        private static void OnRemoteUnreachable(IntPtr user, IntPtr address, IntPtr text)
        {
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                RemoteUnreachableDelegate callback = owner == null ? null : owner.RemoteUnreachableCallback;
                if (callback != null) callback(new RemoteAddress(address, text));
            }
            catch (Exception e)
            {
                Contain(owner, "RemoteUnreachableCallback", e);
            }
        }

        // The bytes are copied into an array of the host's own only when a
        // delegate will receive them.
        private static void OnRemoteDatagram(IntPtr user, IntPtr source, IntPtr text, IntPtr bytes, int length)
        {
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                RemoteDatagramDelegate callback = owner == null ? null : owner.RemoteDatagramCallback;
                if (callback == null) return;
                byte[] copy = new byte[length];
                Marshal.Copy(bytes, copy, 0, length);
                callback(new RemoteAddress(source, text), copy, length);
            }
            catch (Exception e)
            {
                Contain(owner, "RemoteDatagramCallback", e);
            }
        }

        // Nonzero admits. Without a check (or a KoTU) every remote is
        // admitted, as the library does with none set; one that throws
        // refuses, as the library's own C++ hosts' checks do.
        private static int OnAdmit(IntPtr user, IntPtr address, IntPtr text, int connected, IntPtr reason,
                                   int reasonSize)
        {
            string given = string.Empty;
            KoTU owner = null;
            try
            {
                Entered();
                owner = Find(user);
                AdmitRemoteDelegate callback = owner == null ? null : owner.AdmitRemoteCallback;
                if (callback == null || callback(new RemoteAddress(address, text), connected, ref given)) return 1;
            }
            catch (Exception e)
            {
                Contain(owner, "AdmitRemoteCallback", e);
                given = "the admission check failed";
            }
            WriteReason(given, reason, reasonSize);
            return 0;
        }

        // `text` in UTF-8 into the library's buffer of `size` bytes, cut at a
        // character's boundary where it does not fit, always zero-terminated.
        private static void WriteReason(string text, IntPtr buffer, int size)
        {
            if (buffer == IntPtr.Zero || size <= 0) return;
            byte[] bytes = Encoding.UTF8.GetBytes(text ?? string.Empty);
            int length = Math.Min(bytes.Length, size - 1);
            if (length < bytes.Length)
                while (length > 0 && (bytes[length] & 0xC0) == 0x80) --length;
            Marshal.Copy(bytes, 0, buffer, length);
            Marshal.WriteByte(buffer, length, 0);
        }

        // The library's threads enter managed code only here. The runtime
        // takes each for one of its own threads the first time, and would
        // wait for it to end before the program may exit, which an engine
        // that was never disposed of never does: they are background threads.
        [ThreadStatic] private static bool entered;

        private static void Entered()
        {
            if (entered) return;
            entered = true;
            Thread.CurrentThread.IsBackground = true;
        }

        // A host callback that threw: said as the native library says it of
        // its C++ hosts, through the console-line delegate where one is set
        // (unless that is the one that threw), else on standard error; the
        // engine goes on.
        private static void Contain(KoTU owner, string field, Exception e)
        {
            string line = null;
            try
            {
                line = "Host callback " + field + " failed: " + e.Message + "\n";
                ConsoleLineDelegate sink = owner == null || field == "ConsoleLineCallback" ? null : owner.ConsoleLineCallback;
                if (sink != null)
                {
                    // An event line, which the delegate may not want: then
                    // it goes nowhere, as the library's own lines do.
                    if ((owner.ConsoleLinesWanted & ConsoleLineKinds.Events) == 0) return;
                    try
                    {
                        sink(ConsoleStream.Error, ConsoleLineKind.Event, line);
                        return;
                    }
                    catch (Exception thrown)
                    {
                        // As for any line the delegate throws on: the
                        // failure is said, then the line itself.
                        Contain(null, "ConsoleLineCallback", thrown);
                    }
                }
                Console.Error.Write(line);
            }
            catch
            {
                // Nowhere to say it; the engine goes on all the same.
            }
        }
    }
}
