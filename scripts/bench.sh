#!/usr/bin/env bash
# The benchmark on a fresh Debian 12 machine: installs what it needs, builds
# kotu-bench (-DKOTU_BUILD_BENCH=ON), runs it and prints the report, with the
# hub's figures, the floor relay's and their ratio per scenario. Needs root
# (or sudo): the remotes live in network namespaces of their own.
#
#   scripts/bench.sh                 the full run (about eight minutes)
#   scripts/bench.sh --rooms         rooms of 16, 64, 128 and 200 phones, then a
#                                    loaded machine (about four minutes)
#   scripts/bench.sh --targets       only the cases issue targets name: the rooms,
#                                    8 receivers at 1,000 and 10,000 messages a
#                                    second, the flood at 1, 8 and 64, the loaded
#                                    machine (about eight minutes)
#   scripts/bench.sh --smoke         a few seconds, to see that it works
#   scripts/bench.sh [kotu-bench options]   (kotu-bench --help lists them)
#
# Results go to build/bench/: report.txt, results.csv, results.md and the
# plot bench-latency.png (latency against rate, hub and floors); --rooms
# writes rooms.txt and rooms.md, loaded.txt and loaded.md; --targets those
# and paced.txt, paced.md, flood.txt and flood.md.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

kotu_apt build-essential cmake ninja-build pkg-config iproute2 util-linux python3 python3-matplotlib tmux

out=build/bench
mkdir -p "$out"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOTU_BUILD_BENCH=ON -DKOTU_BUILD_TESTS=OFF \
  -DKOTU_BUILD_APPS=OFF >/dev/null
cmake --build "$out" --target kotu-bench -j "${KOTU_JOBS:-$(nproc)}"

bench=(kotu_sudo "$out/bench/kotu-bench" --idle 0 --dispose 0,0 --memory "")
rooms() {
  "${bench[@]}" --receivers "" --room 16,64,128,200 --console file --seconds 2 --rounds 2 \
    --markdown "$out/rooms.md" | tee "$out/rooms.txt"
}
loaded() {
  "${bench[@]}" --receivers 8 --rates 1000 --paths relay --console file --busy --realtime --seconds 2 --rounds 2 \
    --markdown "$out/loaded.md" | tee "$out/loaded.txt"
}

if [ "${1:-}" = --targets ]; then
  # The rooms; 8 receivers at 1,000 and 10,000 messages a second with only
  # the event lines wanted (kotu-hub's --log events) and with every line
  # written to a file (--log all); the flood at 1, 8 and 64 receivers; the
  # loaded machine. Hub, naive floor and batched floor in turns.
  rooms
  "${bench[@]}" --receivers 8 --rates 1000,10000 --paths relay --console hub-events,file --seconds 1.5 --rounds 3 \
    --markdown "$out/paced.md" | tee "$out/paced.txt"
  "${bench[@]}" --receivers 1,8,64 --rates flood --paths relay --console hub-events,file --seconds 1.5 --rounds 2 \
    --markdown "$out/flood.md" | tee "$out/flood.txt"
  loaded
  exit 0
fi

if [ "${1:-}" = --rooms ]; then
  # A room of phones: every remote plays 20 messages a second to all the
  # others. Then 8 receivers at 1,000 messages a second with a busy loop on
  # every CPU, the hub asking for real-time scheduling as kotu-hub does.
  # Each case runs hub, naive floor and batched floor in turns; every run
  # is bounded (2 s of sending, at most 10 s of draining).
  rooms
  loaded
  exit 0
fi

run=(kotu_sudo "$out/bench/kotu-bench" --csv "$out/results.csv" --markdown "$out/results.md" "$@")
"${run[@]}" | tee "$out/report.txt"
if [ -s "$out/results.csv" ]; then
  /usr/bin/python3 scripts/plot-bench.py "$out/results.csv" "$out/bench-latency.png"
  echo "plot: $out/bench-latency.png"
fi
