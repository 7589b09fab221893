#!/usr/bin/env bash
# The README's first command on a fresh Debian 12 machine: in a minimal root
# made with debootstrap, scripts/run-hub.sh must install what it needs, build
# kotu-hub and start it (scripts/fresh-machine.sh --hub-only). The README's
# other command, the suite, is this run itself; `scripts/fresh-machine.sh`
# runs both in a fresh root, but takes as long as the suite again.
set -euo pipefail
. scripts/lib.sh
kotu_apt debootstrap git util-linux iproute2 procps
scripts/fresh-machine.sh --hub-only
