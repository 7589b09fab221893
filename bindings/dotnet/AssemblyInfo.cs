using System;
using System.Reflection;
using System.Runtime.InteropServices;

[assembly: AssemblyTitle("KoTUCLI")]
[assembly: AssemblyDescription("The KoTU hub component for .NET hosts")]
[assembly: AssemblyVersion("1.0.0.0")]
[assembly: AssemblyFileVersion("1.0.0.0")]
[assembly: CLSCompliant(true)]
[assembly: ComVisible(false)]
