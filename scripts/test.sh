#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite with CTest. Extra
# arguments go to CMake: scripts/test.sh -DWARNINGS_AS_ERRORS=ON
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DBUILD_TESTING=ON "$@"
ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure -j"$(nproc)"
