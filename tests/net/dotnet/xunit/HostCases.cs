// Runs each case of HostTest (the .NET build of HostTest.cs) as the mono
// runner does: in a network namespace of its own, through run.sh, here on
// .NET. The cases are those that "HostTest --list" prints.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;
using Xunit;

public class HostCases
{
    private static string Setting(string name)
    {
        string value = Environment.GetEnvironmentVariable(name);
        if (string.IsNullOrEmpty(value))
            throw new InvalidOperationException(name + " is not set (see HostTests.csproj)");
        return value;
    }

    // The .NET host (dotnet) that runs this test, for HostTest.dll.
    private static string DotNet()
    {
        string host = Environment.GetEnvironmentVariable("DOTNET_HOST_PATH");
        return string.IsNullOrEmpty(host) ? "dotnet" : host;
    }

    private static string HostTestDll()
    {
        return Path.Combine(AppContext.BaseDirectory, "HostTest.dll");
    }

    // Runs `file` with `arguments`; its status and all it printed.
    private static (int Status, string Output) Run(string file, IEnumerable<string> arguments, int seconds)
    {
        var start = new ProcessStartInfo(file)
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        foreach (string argument in arguments) start.ArgumentList.Add(argument);
        var output = new StringBuilder();
        using (Process process = new Process { StartInfo = start })
        {
            process.OutputDataReceived += (sender, e) => { if (e.Data != null) lock (output) output.AppendLine(e.Data); };
            process.ErrorDataReceived += (sender, e) => { if (e.Data != null) lock (output) output.AppendLine(e.Data); };
            process.Start();
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
            if (!process.WaitForExit(seconds * 1000))
            {
                process.Kill(true);
                process.WaitForExit();
                lock (output) return (-1, output + "\n(killed after " + seconds + " s)");
            }
            process.WaitForExit(); // the output read to its end
            lock (output) return (process.ExitCode, output.ToString());
        }
    }

    public static IEnumerable<object[]> Cases()
    {
        var (status, output) = Run(DotNet(), new[] { HostTestDll(), "--list" }, 60);
        if (status != 0) throw new InvalidOperationException("HostTest --list failed: " + output);
        string[] lines = output.Split('\n', StringSplitOptions.RemoveEmptyEntries | StringSplitOptions.TrimEntries);
        if (lines.Length == 0) throw new InvalidOperationException("HostTest --list printed no case");
        return lines.Select(line => line.Split(' ')).Select(f => new object[] { f[0], f.Length > 1 && f[1] == "shim" });
    }

    [Theory]
    [MemberData(nameof(Cases))]
    public void Case(string name, bool shim)
    {
        string source = Setting("KOTU_SOURCE_DIR");
        var (status, output) = Run("bash", new[] {
            Path.Combine(source, "tests/net/dotnet/run.sh"), source, Setting("KOTU_LIBRARY_DIR"),
            Setting("KOTU_SHIM_DIR"), shim ? "shim" : "real", DotNet(), HostTestDll(), name,
        }, 240);
        Assert.True(status == 0 && output.Contains("PASS " + name), "HostTest " + name + " (status " + status + "):\n" + output);
    }
}
