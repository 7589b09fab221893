#!/usr/bin/env bash
# Makes a wine prefix for the virtual machine of scripts/vm/run.sh, here
# where wine starts in seconds (under the machine's emulation wineboot takes
# minutes), small enough to copy onto the machine's tmpfs:
#
#   scripts/vm/wine-prefix.sh win32|win64 DIR
#
# Each DLL and program that wineboot copied into the prefix and that is the
# same as one of wine's own builtin files is replaced by a symbolic link to
# that file, which the machine sees at the same path on the host's shared
# root.
# Made again only when wine changes; otherwise DIR is left as it is.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: scripts/vm/wine-prefix.sh win32|win64 DIR" >&2
  exit 2
fi
arch=$1
prefix=$(mkdir -p "$(dirname "$2")" && cd "$(dirname "$2")" && pwd)/$(basename "$2")
case $arch in
  win32 | win64) ;;
  *) echo "scripts/vm/wine-prefix.sh: unknown architecture '$arch' (win32 or win64)" >&2; exit 2 ;;
esac
version=$(wine --version)
if [ -f "$prefix/.kotu-vm-ready" ] && [ "$(cat "$prefix/.kotu-vm-ready")" = "$version" ]; then exit 0; fi
rm -rf "$prefix"
export WINEARCH=$arch WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineboot --init </dev/null >/dev/null 2>&1
wineserver -w
# Wine's builtin files: the same name in one of these, with the same bytes.
kinds=()
for lib in /usr/lib/*-linux-gnu/wine /usr/lib/wine /usr/lib64/wine; do
  for kind in i386-windows x86_64-windows; do [ -d "$lib/$kind" ] && kinds+=("$lib/$kind"); done
done
linked=0
while IFS= read -r -d '' file; do
  name=$(basename "$file")
  for kind in "${kinds[@]}"; do
    if [ -f "$kind/$name" ] && cmp -s "$file" "$kind/$name"; then
      ln -sf "$kind/$name" "$file"
      linked=$((linked + 1))
      break
    fi
  done
done < <(find "$prefix/drive_c" -type f -size +16k -print0)
echo "$version" >"$prefix/.kotu-vm-ready"
echo "scripts/vm/wine-prefix.sh: $arch prefix in $prefix ($(du -sh "$prefix" | cut -f1), $linked files linked to wine's own)" >&2
