#!/usr/bin/env bash
# Every C++ file is formatted with the committed .clang-format.
set -euo pipefail
. scripts/lib.sh
kotu_apt clang-format git
git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run --Werror
