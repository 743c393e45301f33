#!/usr/bin/env bash
# Builds (as scripts/build.sh does) and installs the two programs, the default model,
# the manual pages and the bash and zsh completions under PREFIX:
#   scripts/install.sh PREFIX [CMake arguments]      (e.g. scripts/install.sh ~/.local)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${1:?usage: scripts/install.sh PREFIX [CMake arguments]}"
shift
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$@"
cmake --install "${BUILD_DIR:-$root/build}" --prefix "$prefix"
