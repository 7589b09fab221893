// The C interface of the native library (host/kotu_c.h), as P/Invoke sees it.
using System;
using System.Runtime.InteropServices;

namespace KoTUCLI
{
    internal static class Native
    {
        // kotu.dll on Windows, libkotu.so elsewhere (KoTUCLI.dll.config maps
        // it to libkotu.so.1 for mono, which needs no development link then).
        private const string Library = "kotu";

        // KOTU_CALL: __stdcall on 32-bit Windows, the C convention elsewhere;
        // Winapi is exactly that, for the functions and the callbacks alike.
        private const CallingConvention Call = CallingConvention.Winapi;

        internal const int OK = 0;
        internal const int ErrorInvalidArgument = -1;
        internal const int ErrorOutOfMemory = -2;
        internal const int ErrorSystem = -3;
        internal const int ErrorInCallback = -4;
        internal const int ErrorInternal = -5;

        [UnmanagedFunctionPointer(Call)]
        internal delegate void MidiCallback(IntPtr user, int status, int data1, int data2);

        [UnmanagedFunctionPointer(Call)]
        internal delegate void StatusCallback(IntPtr user, IntPtr text, int length);

        [UnmanagedFunctionPointer(Call)]
        internal delegate void LevelCallback(IntPtr user, int indicator, int level);

        [UnmanagedFunctionPointer(Call)]
        internal delegate void ConsoleLineCallback(IntPtr user, int stream, int kind, IntPtr text, int length);

        [UnmanagedFunctionPointer(Call)]
        internal delegate void RemoteEventCallback(IntPtr user, int remoteEvent, IntPtr address, IntPtr text);

        [UnmanagedFunctionPointer(Call)]
        internal delegate void RemoteMidiCallback(IntPtr user, IntPtr source, IntPtr text, int status, int data1,
                                                  int data2);

        [UnmanagedFunctionPointer(Call)]
        internal delegate int AdmitCallback(IntPtr user, IntPtr address, IntPtr text, int connected, IntPtr reason,
                                            int reasonSize);

        [UnmanagedFunctionPointer(Call)]
        internal delegate void RemoteUnreachableCallback(IntPtr user, IntPtr address, IntPtr text);

        [UnmanagedFunctionPointer(Call)]
        internal delegate void RemoteDatagramCallback(IntPtr user, IntPtr source, IntPtr text, IntPtr bytes, int length);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_version();

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_create(out NativeComponent component);

        // With the raw pointer: only for the reaper, once the NativeComponent
        // that owned it is gone.
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_destroy(IntPtr component);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_send_midi_message_callback(NativeComponent component,
                                                                       MidiCallback callback, IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_status_message_callback(NativeComponent component,
                                                                    StatusCallback callback, IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_indicator_level_callback(NativeComponent component,
                                                                     LevelCallback callback, IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_console_line_callback(NativeComponent component,
                                                                  ConsoleLineCallback callback, IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_console_lines_wanted(NativeComponent component, int kinds);

        // With no callback: the library prints its lines itself again.
        [DllImport(Library, EntryPoint = "kotu_set_console_line_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearConsoleLineCallback(NativeComponent component, IntPtr callback, IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_remote_event_callback(NativeComponent component,
                                                                  RemoteEventCallback callback, IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_remote_midi_message_callback(NativeComponent component,
                                                                         RemoteMidiCallback callback, IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_admit_remote_callback(NativeComponent component, AdmitCallback callback,
                                                                  IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_remote_unreachable_callback(NativeComponent component,
                                                                        RemoteUnreachableCallback callback,
                                                                        IntPtr user);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_set_remote_datagram_callback(NativeComponent component,
                                                                     RemoteDatagramCallback callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_remote_datagram_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearRemoteDatagramCallback(NativeComponent component, IntPtr callback,
                                                               IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_remote_datagram_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearRemoteDatagramCallback(IntPtr component, IntPtr callback, IntPtr user);

        // With no callback: the optional reports cleared while the host's
        // delegate for them is unset.
        [DllImport(Library, EntryPoint = "kotu_set_remote_event_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearRemoteEventCallback(NativeComponent component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_remote_midi_message_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearRemoteMidiCallback(NativeComponent component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_admit_remote_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearAdmitCallback(NativeComponent component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_remote_unreachable_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearRemoteUnreachableCallback(NativeComponent component, IntPtr callback,
                                                                  IntPtr user);

        // With the raw pointer: only to clear the callbacks as the runtime
        // shuts down, of components whose release waits for that
        // (Callbacks.StopAll).
        [DllImport(Library, EntryPoint = "kotu_set_send_midi_message_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearMidiCallback(IntPtr component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_status_message_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearStatusCallback(IntPtr component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_indicator_level_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearLevelCallback(IntPtr component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_remote_event_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearRemoteEventCallback(IntPtr component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_remote_midi_message_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearRemoteMidiCallback(IntPtr component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_admit_remote_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearAdmitCallback(IntPtr component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_remote_unreachable_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearRemoteUnreachableCallback(IntPtr component, IntPtr callback, IntPtr user);

        [DllImport(Library, EntryPoint = "kotu_set_console_line_callback", CallingConvention = Call,
                   ExactSpelling = true)]
        internal static extern int ClearConsoleLineCallback(IntPtr component, IntPtr callback, IntPtr user);

        // With the raw pointer: only to dispose of the engines still running
        // as the runtime shuts down.
        [DllImport(Library, EntryPoint = "kotu_dispose", CallingConvention = Call, ExactSpelling = true)]
        internal static extern int DisposeEngine(IntPtr component);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_initialize_instance(NativeComponent component);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_process_midi_msg(NativeComponent component, int status, int data1,
                                                         int data2);

        // `except`: the 28-byte address record.
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_process_midi_msg_to_all_but(NativeComponent component, byte[] except,
                                                                    int status, int data1, int data2);

        // `length`: a size_t.
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_process_midi_bytes(NativeComponent component, byte[] bytes, UIntPtr length);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_request_realtime_scheduling(NativeComponent component, int priority);

        // `address`: the 28-byte address record.
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_forget(NativeComponent component, byte[] address, out int forgotten);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        internal static extern int kotu_dispose(NativeComponent component);

        // A failed call as the exception a .NET caller expects.
        internal static void Check(int result, string what)
        {
            switch (result)
            {
                case OK:
                    return;
                case ErrorOutOfMemory:
                    throw new OutOfMemoryException(what + ": the library ran out of memory");
                case ErrorInCallback:
                    throw new InvalidOperationException(what + " may not be called from inside a callback");
                case ErrorInvalidArgument:
                    throw new ObjectDisposedException("KoTUCLI.KoTU", what + ": no native component");
                case ErrorSystem:
                    throw new SystemException(what + ": the system refused a resource (a thread could not be started)");
                default:
                    throw new InvalidOperationException(what + " failed inside the library (code " + result + ")");
            }
        }
    }
}
