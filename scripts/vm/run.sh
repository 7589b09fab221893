#!/usr/bin/env bash
# Runs a command inside a small virtual machine that has the ALSA sequencer,
# which a container or a machine without sound hardware lacks:
#
#   scripts/vm/run.sh [--timeout SECONDS] [--share DIR] -- COMMAND [ARG...]
#
# The machine is Debian's own kernel (linux-image-amd64, fetched with
# apt-get download and unpacked, not installed) under qemu-system-x86_64 in
# software emulation, with a busybox initramfs that loads the modules it
# needs (virtio and 9p for its file systems; snd-seq-dummy, which brings the
# sequencer and its "Midi Through" client; snd-virmidi, whose "Virtual Raw
# MIDI" clients stand for MIDI devices; bridge and veth, for the tests'
# network namespaces). This machine's root is shared with it read-only and
# DIR (default: the checkout) read-write, at the same paths, so that what a
# build here made runs there unchanged; /tmp, /run and /dev/shm are tmpfs,
# /dev a devtmpfs, with /dev/snd/seq. COMMAND runs as root in a chroot of
# that root, in the current directory, with the environment variables named
# in KOTU_VM_ENV (space-separated) passed on; then the machine powers off.
#
# Its output is this script's, and its exit status too; 124 when the
# machine did not power off within the timeout (default 1800 s), 125 when it
# powered off without saying how the command ended (it did not boot, or
# broke down). The kernel and the initramfs are kept in build/vm and made
# again only when the kernel package or this script changes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
timeout=1800
share=$repo
while [ $# -gt 0 ]; do
  case $1 in
    --timeout) timeout=$2; shift 2 ;;
    --share) share=$(cd "$2" && pwd); shift 2 ;;
    --) shift; break ;;
    *) echo "scripts/vm/run.sh: unknown option '$1' (usage: run.sh [--timeout S] [--share DIR] -- COMMAND...)" >&2; exit 2 ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "scripts/vm/run.sh: no command given (usage: run.sh [--timeout S] [--share DIR] -- COMMAND...)" >&2
  exit 2
fi
for tool in qemu-system-x86_64 busybox apt-get dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "scripts/vm/run.sh: $tool is missing (Debian: qemu-system-x86, busybox-static, apt, dpkg)" >&2
    exit 2
  fi
done
case $share in
  /) echo "scripts/vm/run.sh: the writable share cannot be / itself" >&2; exit 2 ;;
esac

# ---- the kernel and the initramfs, made once ----
cache=${KOTU_VM_CACHE:-$repo/build/vm}
mkdir -p "$cache"
# The modules the machine loads, each after what it depends on.
wanted_modules="virtio_pci 9pnet_virtio 9p snd-seq-dummy snd-virmidi bridge veth"

kernel_deb() {
  # The kernel package that linux-image-amd64 stands for, fetched into the cache.
  (
    cd "$cache"
    rm -f linux-image-*.deb
    # Where apt has never read its package lists, it reads them first.
    if ! apt-get download -q linux-image-amd64 >/dev/null 2>&1; then
      apt-get update -qq >&2
      apt-get download linux-image-amd64 >&2
    fi
    local meta dep
    meta=$(ls linux-image-amd64_*.deb)
    dep=$(dpkg-deb -f "$meta" Depends | sed 's/[ ,(].*//')
    apt-get download -q "$dep" >/dev/null 2>&1 || apt-get download "$dep" >&2
    rm -f "$meta"
    ls "$dep"_*.deb
  )
}

# What the cache was made from: this script, the machine's init and the
# kernel package's name.
stamp_of() { printf '%s %s\n' "$(cat "$0" "$here/init" | sha256sum | cut -d' ' -f1)" "$1"; }

if [ ! -f "$cache/stamp" ] || [ ! -f "$cache/vmlinuz" ] || [ ! -f "$cache/initrd" ] ||
  [ "$(cat "$cache/stamp")" != "$(stamp_of "$(cat "$cache/deb-name" 2>/dev/null)")" ]; then
  echo "scripts/vm/run.sh: making the machine's kernel and initramfs in $cache" >&2
  deb=$(kernel_deb)
  rm -rf "$cache/kernel" "$cache/initramfs"
  dpkg-deb -x "$cache/$deb" "$cache/kernel"
  release=$(ls "$cache/kernel/lib/modules")
  busybox depmod -b "$cache/kernel" "$release"
  moddir=$cache/kernel/lib/modules/$release
  # Every wanted module after its dependencies, each once, from modules.dep
  # ("path: dependency paths...", the dependencies of each again on their
  # own lines).
  order=$(awk -v wanted="$wanted_modules" '
    { sub(":", "", $1); path = $1; deps[path] = ""; for (i = 2; i <= NF; i++) deps[path] = deps[path] " " $i
      name = path; sub(".*/", "", name); sub("\\.ko$", "", name); gsub("-", "_", name); byname[name] = path }
    function visit(p,   n, d, i) {
      if (p in done) return
      done[p] = 1
      n = split(deps[p], d, " ")
      for (i = 1; i <= n; i++) visit(d[i])
      print p
    }
    END {
      n = split(wanted, w, " ")
      for (i = 1; i <= n; i++) {
        m = w[i]; gsub("-", "_", m)
        if (!(m in byname)) { print "missing " w[i] > "/dev/stderr"; exit 1 }
        visit(byname[m])
      }
    }' "$moddir/modules.dep")
  root=$cache/initramfs
  mkdir -p "$root"/{bin,dev,proc,sys,newroot,modules}
  cp "$(command -v busybox)" "$root/bin/busybox"
  : >"$root/modules/order"
  for path in $order; do
    cp "$moddir/$path" "$root/modules/"
    basename "$path" >>"$root/modules/order"
  done
  cp "$here/init" "$root/init"
  chmod +x "$root/init" "$root/bin/busybox"
  (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) >"$cache/initrd"
  cp "$cache/kernel/boot/vmlinuz-$release" "$cache/vmlinuz"
  echo "$deb" >"$cache/deb-name"
  stamp_of "$deb" >"$cache/stamp"
  rm -rf "$cache/kernel" "$root"
fi

# ---- the run ----
# The command, the environment it is given and its directory, as a bash script
# on the writable share; the machine writes how it ended next to it.
# (/.kotu-vm-*/ in .gitignore.)
run=$(mktemp -d "$share/.kotu-vm-XXXXXX")
trap 'rm -rf "$run"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
{
  echo '#!/bin/bash'
  for name in ${KOTU_VM_ENV:-}; do
    if [ -n "${!name+set}" ]; then printf 'export %s=%q\n' "$name" "${!name}"; fi
  done
  printf 'export PATH=%q HOME=/tmp TMPDIR=/tmp\n' "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  printf 'cd %q || exit 125\n' "$PWD"
  printf '%q ' exec "$@"
  echo
} >"$run/command"
chmod +x "$run/command"

cpus=${KOTU_VM_CPUS:-${KOTU_JOBS:-2}}
[ "$cpus" -gt 4 ] && cpus=4
status=0
timeout --foreground -k 10 "$timeout" qemu-system-x86_64 \
  -nodefaults -no-user-config -machine pc -accel tcg,thread=multi -smp "$cpus" -m 3072 \
  -display none -serial stdio -monitor none -no-reboot \
  -kernel "$cache/vmlinuz" -initrd "$cache/initrd" \
  -append "console=ttyS0 quiet loglevel=1 panic=-1 kotu_share=$share kotu_run=$run" \
  -virtfs "local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,multidevs=remap" \
  </dev/null || status=$?
if [ "$status" -eq 124 ]; then
  echo "scripts/vm/run.sh: the machine did not power off within $timeout s" >&2
  exit 124
fi
if [ ! -f "$run/status" ]; then
  echo "scripts/vm/run.sh: the machine stopped (qemu exit status $status) without saying how the command ended" >&2
  exit 125
fi
exit "$(cat "$run/status")"
