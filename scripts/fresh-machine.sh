#!/usr/bin/env bash
# The README's quick start on a fresh Debian 12 machine: builds a minimal
# Debian 12 root with debootstrap, puts a clone of this checkout's commit in
# it (/root/kotu) and runs there, as a new user would, as root:
#   1. scripts/run-hub.sh: it must install what it needs, build kotu-hub and
#      start it (its first run, `scripts/run-hub.sh --version`, has the
#      machine's network for the packages; then the README's command itself
#      runs in a network namespace of its own, loopback and a link to
#      nowhere, for KOTU_FRESH_HUB_SECONDS (10): it must have set up and said
#      where it listens, and stop on Ctrl-C);
#   2. scripts/test.sh: the whole suite must pass (KOTU_STAGES, if set, is
#      passed on: KOTU_STAGES=30-hub runs that stage alone on the fresh root).
# and says what failed. Needs root and debootstrap.
#
# The root is a chroot with /proc, /sys, /dev, /dev/pts, /dev/shm and /run
# mounted, in a mount, PID and IPC namespace of its own: nothing it mounts or
# starts outlives the run, and every mount is undone on every way out. A
# machine of the project's kind comes with the .NET SDK and a local NuGet
# folder, which are not Debian packages: those are bind-mounted into the root,
# read-only, and nothing else is (the SDK's DOTNET_* and NUGET_* settings of
# this environment, and KOTU_JOBS, are passed on).
#
# The pristine root is cached as a tarball in /var/cache/kotu-fresh (made once,
# from the Debian mirror this machine's apt uses); every run unpacks a fresh
# copy of it and removes it afterwards (KOTU_FRESH_KEEP=1 keeps it). The logs
# stay in /var/cache/kotu-fresh/logs/<date>/.
#
#   scripts/fresh-machine.sh                  # both commands
#   scripts/fresh-machine.sh --hub-only       # the hub's command only
#   KOTU_STAGES=20-tests scripts/fresh-machine.sh --suite-only
set -euo pipefail
# All of it one command, read whole before it runs: an edit to this file
# while it runs changes nothing of that run.
{
cd "$(dirname "$0")/.."
source_dir=$PWD

cache=${KOTU_FRESH_CACHE:-/var/cache/kotu-fresh}
suite=bookworm
hub_seconds=${KOTU_FRESH_HUB_SECONDS:-10}
run_hub=1
run_suite=1
for arg in "$@"; do
  case $arg in
    --hub-only) run_suite=0 ;;
    --suite-only) run_hub=0 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-machine.sh: unknown argument '$arg' (--hub-only, --suite-only, --help)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine.sh: run this as root: it makes a root with debootstrap and mounts in it" >&2
  exit 1
fi

# The .NET SDK's own directory (/usr/bin/dotnet is a link into it) and the
# local NuGet folder, as this machine has them.
dotnet_dir=
if command -v dotnet >/dev/null; then dotnet_dir=$(dirname "$(readlink -f "$(command -v dotnet)")"); fi
nuget_dir=${KOTU_FRESH_NUGET:-/opt/nuget/packages}
[ -d "$nuget_dir" ] || nuget_dir=

# ---- inside the namespaces (the script runs itself again under unshare) ----
if [ "${KOTU_FRESH_INSIDE:-}" = 1 ]; then
  root=$KOTU_FRESH_ROOT
  logs=$KOTU_FRESH_LOGS
  mounts=()
  hub_pid=
  cleanup() {
    local status=$?
    set +e
    if [ -n "$hub_pid" ]; then kill -TERM "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null; fi
    # Everything still running in the root, then the mounts, last first.
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
      umount -R "${mounts[i]}" 2>/dev/null || umount -lR "${mounts[i]}"
    done
    exit $status
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  mount_in() {  # mount_in TARGET MOUNT ARGS...: mounts and remembers it
    local target=$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounts+=("$target")
  }
  # The root a mount of its own, as a machine's / is (the tests make it
  # private in their namespaces, which a directory that is no mount refuses).
  mount_in "$root" --bind "$root"
  mount_in "$root/proc" -t proc proc
  mount_in "$root/sys" --rbind /sys
  mount --make-rslave "$root/sys"
  mount_in "$root/dev" --bind /dev
  mount_in "$root/dev/pts" --bind /dev/pts
  mount_in "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
  mount_in "$root/run" -t tmpfs -o mode=755,nosuid,nodev tmpfs
  if [ -n "$dotnet_dir" ]; then
    mount_in "$root$dotnet_dir" --bind "$dotnet_dir"
    mount -o remount,bind,ro "$root$dotnet_dir"
    mkdir -p "$root/usr/bin"
    ln -sfn "$dotnet_dir/dotnet" "$root/usr/bin/dotnet"
  fi
  if [ -n "$nuget_dir" ]; then
    mount_in "$root$nuget_dir" --bind "$nuget_dir"
    mount -o remount,bind,ro "$root$nuget_dir"
  fi

  # in_root [ENV...] -- COMMAND...: runs COMMAND in the root as root logs in
  # there: a login's environment, in /root/kotu.
  in_root() {
    local env=()
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${env[@]}" \
      /bin/bash -c 'cd /root/kotu && exec "$@"' bash "$@"
  }
  # The SDK's own settings on this machine go with it.
  sdk_env=()
  while IFS= read -r line; do sdk_env+=("$line"); done < <(env | grep -E '^(DOTNET|NUGET)_' || true)
  [ -n "${KOTU_JOBS:-}" ] && sdk_env+=("KOTU_JOBS=$KOTU_JOBS")

  failed=()
  step() {  # step NAME SECONDS STATUS: one line of the summary
    printf '%-44s %6s s  %s\n' "$1" "$2" "$3" >>"$logs/summary"
  }

  if [ "$run_hub" = 1 ]; then
    echo "== scripts/run-hub.sh --version (sets up: packages, build)"
    start=$SECONDS
    status=0
    in_root "${sdk_env[@]}" -- scripts/run-hub.sh --version >"$logs/run-hub-setup.log" 2>&1 || status=$?
    cat "$logs/run-hub-setup.log"
    if [ "$status" -eq 0 ] && grep -q '^kotu-hub ' "$logs/run-hub-setup.log"; then
      step "scripts/run-hub.sh --version" $((SECONDS - start)) passed
    else
      step "scripts/run-hub.sh --version" $((SECONDS - start)) "FAILED (exit status $status)"
      failed+=("scripts/run-hub.sh --version")
    fi

    echo "== scripts/run-hub.sh, for $hub_seconds s, in a network namespace of its own"
    start=$SECONDS
    # A network of its own, as the tests make it: loopback, and a link whose
    # one end (kotu0, fe80::1802) carries the multicast the hub's discovery
    # joins; nothing sent there leaves the namespace. In a session of its
    # own, so that Ctrl-C (SIGINT to the group) reaches the hub and nothing
    # else.
    setsid unshare --net bash -c '
      set -e
      ip link set lo up
      ip link add kotu0 type veth peer name kotu1
      sysctl -qw net.ipv6.conf.kotu1.disable_ipv6=1
      ip link set kotu0 addrgenmode none
      ip link set kotu1 up
      ip link set kotu0 up
      ip -6 addr add fe80::1802/64 dev kotu0 nodad
      exec "$@"' bash \
      chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 "${sdk_env[@]}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c 'cd /root/kotu && exec scripts/run-hub.sh' </dev/null >"$logs/run-hub.log" 2>&1 &
    hub_pid=$!
    # Up to 10 minutes to set up (all is there from the first run, so this is
    # the configure and the check), then the given time running.
    deadline=$((SECONDS + 600))
    while [ $SECONDS -lt $deadline ] && kill -0 "$hub_pid" 2>/dev/null &&
      ! grep -q 'Listening on' "$logs/run-hub.log"; do sleep 1; done
    listening=0
    grep -q 'Listening on' "$logs/run-hub.log" && listening=1
    [ "$listening" = 1 ] && sleep "$hub_seconds"
    running=0
    kill -0 "$hub_pid" 2>/dev/null && running=1
    stopped=0
    if [ "$running" = 1 ]; then
      kill -INT -- "-$hub_pid" 2>/dev/null || kill -INT "$hub_pid"
      for _ in $(seq 20); do kill -0 "$hub_pid" 2>/dev/null || break; sleep 0.5; done
      if kill -0 "$hub_pid" 2>/dev/null; then
        kill -KILL -- "-$hub_pid" 2>/dev/null || true
      else
        stopped=1
      fi
    fi
    hub_status=0
    wait "$hub_pid" || hub_status=$?
    hub_pid=
    cat "$logs/run-hub.log"
    if [ "$listening" = 1 ] && [ "$running" = 1 ] && [ "$stopped" = 1 ] && [ "$hub_status" -eq 0 ]; then
      step "scripts/run-hub.sh ($hub_seconds s, then Ctrl-C)" $((SECONDS - start)) passed
    else
      why=
      [ "$listening" = 1 ] || why+="never said where it listens; "
      [ "$listening" = 0 ] || [ "$running" = 1 ] || why+="ended before it was stopped; "
      [ "$running" = 0 ] || [ "$stopped" = 1 ] || why+="did not stop on Ctrl-C; "
      why+="exit status $hub_status"
      step "scripts/run-hub.sh ($hub_seconds s, then Ctrl-C)" $((SECONDS - start)) "FAILED ($why)"
      failed+=("scripts/run-hub.sh")
    fi
  fi

  if [ "$run_suite" = 1 ]; then
    name="scripts/test.sh${KOTU_STAGES:+ (KOTU_STAGES=$KOTU_STAGES)}"
    echo "== $name"
    start=$SECONDS
    status=0
    in_root "${sdk_env[@]}" ${KOTU_STAGES:+"KOTU_STAGES=$KOTU_STAGES"} -- scripts/test.sh 2>&1 |
      tee "$logs/test.log" || status=$?
    if [ "$status" -eq 0 ]; then
      step "$name" $((SECONDS - start)) passed
    else
      stages=$(sed -n 's/^failed stages: //p' "$logs/test.log")
      step "$name" $((SECONDS - start)) "FAILED (exit status $status${stages:+; stages: $stages})"
      failed+=("$name")
    fi
    # Each stage's time, as the suite says it.
    grep -E '^stage .* (passed in|FAILED after) ' "$logs/test.log" | sed 's/^/    /' >>"$logs/summary" || true
  fi
  [ ${#failed[@]} -eq 0 ]
  exit
fi

# ---- outside: the pristine root, a fresh copy of it, the clone ----
command -v debootstrap >/dev/null || { echo "fresh-machine.sh: needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }
# The Debian mirror this machine's apt uses (deb822 URIs: or a deb line).
mirror=${KOTU_FRESH_MIRROR:-$(
  { cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's|^URIs: *\([^ ]*/debian\)/*$|\1|p'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's|^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*/debian\)/* .*|\2|p'; } | head -n 1 || true
)}
mirror=${mirror:-http://deb.debian.org/debian}
arch=$(dpkg --print-architecture)
mkdir -p "$cache/logs"
tarball=$cache/$suite-minbase-$arch.tar
total_start=$SECONDS

if [ ! -s "$tarball" ]; then
  echo "== making the pristine Debian 12 root (debootstrap --variant=minbase $suite, $mirror), once"
  start=$SECONDS
  staging=$(mktemp -d "$cache/debootstrap-XXXXXX")
  if ! debootstrap --variant=minbase --arch="$arch" "$suite" "$staging" "$mirror" >"$cache/logs/debootstrap.log" 2>&1; then
    tail -n 30 "$cache/logs/debootstrap.log"
    rm -rf "$staging"
    echo "fresh-machine.sh: debootstrap failed (its log: $cache/logs/debootstrap.log)" >&2
    exit 1
  fi
  tar --numeric-owner -C "$staging" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$staging"
  echo "made $tarball in $((SECONDS - start)) s"
fi

logs=$cache/logs/$(date -u +%Y%m%dT%H%M%SZ)-$$
mkdir -p "$logs"
root=$(mktemp -d /var/tmp/kotu-fresh-root-XXXXXX)
remove_root() {
  local status=$?
  if [ "${KOTU_FRESH_KEEP:-0}" = 1 ]; then
    echo "the root is kept: $root"
  else
    # Only once nothing is mounted in it any more (the namespace has ended).
    if grep -q " $root/" /proc/self/mounts; then
      echo "fresh-machine.sh: something is still mounted in $root; left there" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  fi
  exit $status
}
trap remove_root EXIT
trap 'exit 130' INT TERM
start=$SECONDS
tar --numeric-owner -C "$root" -xf "$tarball"
chmod 755 "$root"  # its /, which mktemp made for root alone
# A fresh machine has its name server, its name and the hosts file that
# Debian's installer writes.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
hostname >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n\n::1\tlocalhost ip6-localhost ip6-loopback\nff02::1\tip6-allnodes\nff02::2\tip6-allrouters\n' \
  "$(hostname)" >"$root/etc/hosts"
# It trusts the certificate authorities of its network's services, as this
# machine does (a local package mirror's, say, through which NuGet's feed is
# reached): each certificate that this machine trusts beyond Debian's own
# set goes where an administrator puts a local one, for Debian's
# ca-certificates to add once the suite installs it. Debian's set itself
# comes only with that package, as on any fresh machine.
local_cas=0
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  local_cas=$(
    shopt -s nullglob globstar
    awk -v out="$root/usr/local/share/ca-certificates/kotu-fresh-local-" '
      /-----BEGIN CERTIFICATE-----/ { inside = 1; body = ""; pem = $0 "\n"; next }
      inside {
        pem = pem $0 "\n"
        if ($0 !~ /-----END CERTIFICATE-----/) { body = body $0; next }
        inside = 0
        if (!local) { debian[body] = 1; next }
        if (body in debian || body in done) next
        done[body] = 1
        file = out (++n) ".crt"
        printf "%s", pem >file
        close(file)
      }
      END { print n + 0 }' /usr/share/ca-certificates/**/*.crt local=1 /etc/ssl/certs/ca-certificates.crt
  )
fi
commit=$(git rev-parse HEAD)
git clone -q --no-hardlinks "$source_dir" "$root/root/kotu"
git -C "$root/root/kotu" checkout -q --detach "$commit"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: the checkout has changes not committed; the root has commit $commit without them"
fi
echo "fresh root $root (from $tarball) with commit $commit, in $((SECONDS - start)) s"
echo "the .NET SDK: ${dotnet_dir:-none}; the NuGet folder: ${nuget_dir:-none} (read-only)"
echo "certificate authorities of this machine's own beside Debian's: $local_cas"

status=0
KOTU_FRESH_INSIDE=1 KOTU_FRESH_ROOT=$root KOTU_FRESH_LOGS=$logs \
  unshare --mount --propagation private --pid --fork --ipc --mount-proc \
  bash "$source_dir/scripts/fresh-machine.sh" "$@" || status=$?

echo
echo "==== fresh Debian 12 root: what ran (logs in $logs) ===="
cat "$logs/summary" 2>/dev/null || echo "(nothing ran)"
echo "the whole run: $((SECONDS - total_start)) s"
if [ "$status" -ne 0 ]; then
  echo "fresh-machine.sh: FAILED"
  exit "$status"
fi
echo "fresh-machine.sh: all passed"
exit
}
