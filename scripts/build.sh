#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR), with extra CMake
# arguments passed through: scripts/build.sh -DSANITIZE=address
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
