// The status line's 8-bit text as a string.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace KoTUCLI
{
    internal static class StatusText
    {
        private static readonly bool OnWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;

        // `length` bytes at `text`. On Windows they are read in the system's
        // default 8-bit code page (the ANSI code page, in which Windows gives
        // the host names that the text holds); elsewhere as UTF-8, the
        // encoding of host names there, with every byte that is not UTF-8
        // read as U+FFFD. Never null.
        internal static string FromNative(IntPtr text, int length)
        {
            if (text == IntPtr.Zero || length <= 0) return string.Empty;
            if (OnWindows) return Marshal.PtrToStringAnsi(text, length) ?? string.Empty;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return FromUtf8(bytes);
        }

        internal static string FromUtf8(byte[] bytes)
        {
            return new UTF8Encoding(false, false).GetString(bytes);
        }
    }
}
