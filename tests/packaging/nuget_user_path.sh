#!/usr/bin/env bash
# The NuGet package KoTU as a .NET developer uses it: a console project made
# with `dotnet new console` outside the tree, the package added from a folder
# feed that holds only the built .nupkg (`dotnet add package KoTU --source`),
# built, and run as a hub that exchanges MIDI with kotu-remote, in a network
# namespace of its own. Nothing is set for the program: no LD_LIBRARY_PATH, no
# MONO_PATH, no library copied by hand; it finds libkotu.so in the package.
#   nuget_user_path.sh SOURCE_DIR PACKAGE.nupkg KOTU_REMOTE [RUNTIMES...]
# RUNTIMES: the runtimes/<rid>/native files the package must hold besides
# linux-x64's (win-x86, win-x64).
set -euo pipefail
source=$(realpath "$1")
package=$(realpath "$2")
remote=$(realpath "$3")
shift 3
. "$source/scripts/lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  why="the package test's network namespace needs root"
  kotu_no_skip && { echo "FAIL: $why (this run must not skip a test: KOTU_NO_SKIP or CI=true is set)"; exit 1; }
  echo "skipped: $why"
  exit 77
fi
[ -f "$package" ] || { echo "FAIL: no package $package (build the target kotu_nuget)"; exit 1; }

# What the package holds.
listing=$(unzip -Z1 "$package")
for want in lib/net461/KoTUCLI.dll lib/net461/KoTUCLI.xml lib/netstandard2.0/KoTUCLI.dll \
            lib/netstandard2.0/KoTUCLI.xml runtimes/linux-x64/native/libkotu.so; do
  grep -qx "$want" <<<"$listing" || { echo "FAIL: the package lacks $want; it holds:"; echo "$listing"; exit 1; }
done
for rid in "$@"; do
  want=runtimes/$rid/native/kotu.dll
  grep -qx "$want" <<<"$listing" || { echo "FAIL: the package lacks $want; it holds:"; echo "$listing"; exit 1; }
done

work=$(mktemp -d /tmp/kotu-nuget-user.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/feed"
cp "$package" "$work/feed/"
# A package cache of its own, so that what is tested is this .nupkg and not
# one of the same version cached by an earlier run.
export NUGET_PACKAGES=$work/nuget-cache
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
unset LD_LIBRARY_PATH MONO_PATH
cd "$work"
dotnet new console --output app --name KotuUserHub >/dev/null
cd app
dotnet add package KoTU --source "$work/feed" >/dev/null
cat >Program.cs <<'CS'
using System;
using KoTUCLI;

// A hub: says where it listens and who joins, answers each message from a
// remote with a Note on of its own, and ends when its standard input does.
using var hub = new KoTU();
hub.SetStatusMessageCallback = text => Console.WriteLine("status: " + text);
hub.RemoteEventCallback = (e, address) => Console.WriteLine("remote " + e + ": " + address.Text);
hub.SendMidiMessageCallback = (status, data1, data2) =>
{
    Console.WriteLine($"from a remote: {status:X2} {data1:X2} {data2:X2}");
    hub.ProcessMidiMsg(0x90, 0x40, 0x5A);
};
hub.InitializeInstance();
Console.In.ReadToEnd();
CS
dotnet build --nologo -v quiet >build.log 2>&1 || { cat build.log; echo "FAIL: the console project does not build"; exit 1; }
app=$(ls bin/Debug/*/KotuUserHub.dll)

# waitfor FILE TEXT: until FILE holds a line with TEXT, at most 30 s.
waitfor() {
  local end=$((SECONDS + 30))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

export -f waitfor
export app remote
unshare --net bash -c '
  set -euo pipefail
  ip link set lo up
  mkfifo hub.in remote.in
  # The remote first, at 127.0.0.2 (it receives at port 1802 there), so the
  # hub takes 1803; it joins once the hub is up. No configuration file of
  # this machine counts (--config /dev/null: none of its options).
  "$remote" --config /dev/null --midi none --stdin --print --local 127.0.0.2 127.0.0.1:1803 <remote.in >remote.out 2>&1 &
  remote_pid=$!
  exec 4>remote.in
  dotnet "$app" <hub.in >hub.out 2>&1 &
  hub_pid=$!
  exec 3>hub.in
  fail() { echo "FAIL: $1"; echo "--- the hub:"; cat hub.out; echo "--- the remote:"; cat remote.out; kill $remote_pid $hub_pid 2>/dev/null || true; exit 1; }
  waitfor hub.out "status: Listening on: " || fail "the hub does not listen"
  waitfor hub.out "remote Joined: ::ffff:127.0.0.2" || fail "the remote does not join"
  echo "90 3C 64" >&4
  waitfor hub.out "from a remote: 90 3C 64" || fail "the remote'"'"'s Note on does not reach the hub"
  waitfor remote.out "90 40 5A" || fail "the hub'"'"'s Note on does not reach the remote"
  exec 3>&-
  status=0
  wait $hub_pid || status=$?
  [ $status -eq 0 ] || fail "the hub ended with status $status"
  kill $remote_pid
  wait $remote_pid || true
  echo "the console project built against the package and exchanged MIDI with kotu-remote"
'
