#!/usr/bin/env bash
# Installs the dependencies, builds, and classifies the bundled examples plus any
# files or folders named on the command line with the default model.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
BUILD_DIR="$root/build" bash "$root/scripts/build.sh" -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF
exec "$root/build/instrument-classify" --model "$root/models/instrument-family" "$root/examples" "$@"
