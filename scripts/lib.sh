# Shared helpers for the test and set-up scripts. Sourced, not run.

kotu_sudo() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# kotu_apt PACKAGE...: installs the Debian packages that are missing. With
# KOTU_APT_LIST set it only prints them, one a line (scripts/test.sh says so
# before it starts).
kotu_apt() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ -n "${KOTU_APT_LIST:-}" ]; then
    printf '%s\n' "${missing[@]}"
    return 0
  fi
  if [ ! -f /tmp/.kotu-apt-updated ]; then
    kotu_sudo apt-get update -qq && touch /tmp/.kotu-apt-updated
  fi
  kotu_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# JACK comes in two implementations that conflict with each other: jackd1
# (libjack0, headers in libjack-dev) and jackd2 (libjack-jackd2-0, headers in
# libjack-jackd2-dev). The suite uses the one that is installed, so that it
# never replaces one by the other; where neither library is, jackd1.
# librtmidi-dev accepts either set of headers: installed together with the
# matching one, it leaves the installed JACK alone.
kotu_jack_flavour() {
  if dpkg-query -W -f='${Status}' "libjack-jackd2-0:$(dpkg --print-architecture)" 2>/dev/null |
    grep -q "install ok installed"; then
    echo jackd2
  else
    echo jackd1
  fi
}
# The JACK headers and the JACK server of the installed implementation.
kotu_jack_dev() { if [ "$(kotu_jack_flavour)" = jackd2 ]; then echo libjack-jackd2-dev; else echo libjack-dev; fi; }
kotu_jack_server() { kotu_jack_flavour; }

# What each kind of stage installs (kotu_apt "$(...)" lines of scripts/ci.d, so
# that every stage installs what it needs, whichever stages run):
# - every build: the compiler, CMake, Ninja, GoogleTest;
kotu_build_packages() { echo build-essential cmake ninja-build pkg-config git libgtest-dev libgmock-dev; }
# - kotu-hub's local MIDI ports, which the stages require (KOTU_HUB_MIDI=ON):
#   RtMidi, the JACK headers of the JACK installed here, and the ALSA
#   headers for the ALSA tests;
kotu_midi_packages() { echo librtmidi-dev "$(kotu_jack_dev)" libasound2-dev; }
# - what the Linux test suite runs besides its own programs: network
#   namespaces (ip, unshare, nsenter, setpriv, sysctl), the Python remote
#   and the Python package (installed into a venv), a JACK server, tmux for
#   the terminal view, man for the man pages, systemd-analyze for the units.
kotu_suite_packages() { echo iproute2 util-linux procps python3 python3-venv "$(kotu_jack_server)" tmux man-db systemd; }
# - the .NET binding under mono: the C# compiler and the runtime.
kotu_mono_packages() { echo mono-mcs mono-runtime; }
# - what the .NET SDK's restores and packages need beside the SDK: the
#   certificate authorities that NuGet's feed is checked against (a minimal
#   Debian has none) and unzip, with which the tests read a package.
kotu_nuget_packages() { echo ca-certificates unzip; }

# kotu_build_plain [TARGET...]: the plain build (build/ci) with everything
# the suite tests: local MIDI and the .NET binding required, so that a
# missing package is a configure error rather than tests left out, and the
# benchmarks. Every stage that needs a plain build shares this one (the tests,
# the hub, the virtual machines, the NuGet package, the benchmarks): the
# first builds it, the others find it built. With TARGETs, only those (and
# what they need) are built. The Windows libraries of the NuGet package are
# named by stage 60-windows alone, for its own package, and unnamed again here.
kotu_plain_options=(-DKOTU_HUB_MIDI=ON -DKOTU_BUILD_DOTNET=ON -DKOTU_BUILD_BENCH=ON
  -DKOTU_NUGET_WIN_X86= -DKOTU_NUGET_WIN_X64=)
kotu_build_plain() { kotu_build_targets build/ci "$@" -- "${kotu_plain_options[@]}"; }

# kotu_build_clang [TARGET...]: the clang build (build/clang): the library,
# its tests and the fuzz targets (libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer), all with clang's thread-safety analysis as
# errors. Stage 15-thread-safety builds it whole, stage 50-fuzz runs its fuzz
# targets (and builds only those where stage 15 did not run).
kotu_clang_packages() { echo clang libclang-rt-14-dev llvm; }
kotu_build_clang() {
  kotu_build_targets build/clang "$@" -- -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" \
    -DKOTU_BUILD_APPS=OFF -DKOTU_BUILD_EXAMPLES=OFF -DKOTU_BUILD_FUZZ=ON
}

# kotu_no_skip: whether a test that cannot run must fail rather than skip
# (KOTU_NO_SKIP set to anything but "" or "0", or CI=true; the same rule as
# tests/support/must_run.h).
kotu_no_skip() {
  { [ -n "${KOTU_NO_SKIP:-}" ] && [ "${KOTU_NO_SKIP}" != 0 ]; } || [ "${CI:-}" = true ]
}

kotu_banner() { printf '\n==== %s ====\n' "$*"; }

# kotu_configure DIR [CMAKE ARGS...]: configures the project in DIR.
kotu_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOTU_WERROR=ON "$@" >/dev/null
}

# kotu_build DIR [CMAKE ARGS...]: configures and builds the project in DIR.
kotu_build() {
  kotu_configure "$@"
  cmake --build "$1" -j "${KOTU_JOBS:-2}"
}

# kotu_build_targets DIR [TARGET...] -- [CMAKE ARGS...]: configures the
# project in DIR and builds the TARGETs, or everything where none is named.
kotu_build_targets() {
  local dir=$1 targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  kotu_configure "$dir" "$@"
  if [ ${#targets[@]} -eq 0 ]; then
    cmake --build "$dir" -j "${KOTU_JOBS:-2}"
  else
    cmake --build "$dir" -j "${KOTU_JOBS:-2}" --target "${targets[@]}"
  fi
}

# kotu_test_jobs [PER_JOB]: how many tests ctest runs at once
# (KOTU_TEST_JOBS where it is set). The suite's tests spend most of their
# time waiting (for their peers' datagrams, their timers, the programs they
# start), far more than they compute, so a machine runs several of them per
# core: PER_JOB (4 by default) per build job, at most 16 (or as many as
# there are build jobs, where those are more). The tests that load the
# machine or measure its CPU time run alone (RUN_SERIAL), and every wait in
# a test has generous bounds.
kotu_test_jobs() {
  if [ -n "${KOTU_TEST_JOBS:-}" ]; then
    echo "$KOTU_TEST_JOBS"
    return
  fi
  local jobs=${KOTU_JOBS:-2} n
  n=$((jobs * ${1:-4}))
  [ "$n" -gt 16 ] && n=16
  [ "$n" -lt "$jobs" ] && n=$jobs
  echo "$n"
}

# kotu_ctest DIR [CTEST ARGS...]: runs the suite built in DIR; a selection
# that matches no test is an error.
kotu_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 300 -j "$(kotu_test_jobs)" "$@"
}
