// A remote's address as the component reports it to the host.
using System;
using System.Runtime.InteropServices;

namespace KoTUCLI
{
    /// <summary>What happened to a remote.</summary>
    public enum RemoteEvent
    {
        /// <summary>An unregistered address was registered ("New remote").</summary>
        Joined = 0,
        /// <summary>A registered remote asked to join again.</summary>
        Reconnected = 1,
        /// <summary>A registered remote said goodbye, or the host forgot it
        /// (KoTU.Forget), and it was removed.</summary>
        Left = 2,
    }

    /// <summary>
    /// A remote's address: the engine's 28-byte IPv6 socket address record
    /// (laid out as the platform's sockaddr_in6) and its text. IPv4 remotes
    /// appear in IPv4-mapped form (::ffff:a.b.c.d). A plain value.
    /// </summary>
    public sealed class RemoteAddress
    {
        /// <summary>The size of the record, in bytes.</summary>
        public const int RecordSize = 28;

        private readonly byte[] record;

        /// <summary>The standard IPv6 text of the address bytes, as the console
        /// lines show it ("2001:db8::16", "::ffff:192.0.2.7"), without the
        /// port.</summary>
        public readonly string Text;

        internal RemoteAddress(IntPtr address, IntPtr text)
        {
            record = new byte[RecordSize];
            Marshal.Copy(address, record, 0, RecordSize);
            Text = Marshal.PtrToStringAnsi(text) ?? string.Empty;
        }

        /// <summary>The port, in host byte order.</summary>
        public int Port
        {
            get { return record[2] << 8 | record[3]; }
        }

        /// <summary>The interface index of a link-local address, else 0.</summary>
        [CLSCompliant(false)]
        public uint ScopeId
        {
            get { return BitConverter.ToUInt32(record, 24); }
        }

        /// <summary>A copy of the 16 address bytes.</summary>
        public byte[] GetAddressBytes()
        {
            byte[] bytes = new byte[16];
            Array.Copy(record, 8, bytes, 0, 16);
            return bytes;
        }

        /// <summary>A copy of the whole 28-byte record.</summary>
        public byte[] GetRecord()
        {
            return (byte[])record.Clone();
        }

        /// <summary>The text and the port, as the console lines show them
        /// ("2001:db8::16/5004").</summary>
        public override string ToString()
        {
            return Text + "/" + Port;
        }
    }
}
