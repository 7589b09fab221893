# Shared helpers for the test and set-up scripts. Sourced, not run.

kotu_sudo() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# kotu_apt PACKAGE...: installs the Debian packages that are missing.
kotu_apt() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ ! -f /tmp/.kotu-apt-updated ]; then
    kotu_sudo apt-get update -qq && touch /tmp/.kotu-apt-updated
  fi
  kotu_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

kotu_banner() { printf '\n==== %s ====\n' "$*"; }

# kotu_build DIR [CMAKE ARGS...]: configures and builds the project in DIR.
kotu_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOTU_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "${KOTU_JOBS:-2}"
}

# kotu_ctest DIR [CTEST ARGS...]: runs the suite built in DIR.
kotu_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "${KOTU_JOBS:-2}" "$@"
}
