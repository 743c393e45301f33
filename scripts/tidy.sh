#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the sources of src/ and apps/ with the compile
# database of a build directory (default build/, configured here if needed):
#   scripts/tidy.sh [build-dir]
# Fails on any finding. libtorch's headers do not parse as C++20 with clang 14, so the
# sources that include them are checked as C++17.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(realpath -m "${1:-$root/build}")"
[ -f "$build_dir/compile_commands.json" ] || cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
cd "$root"

tidy_one() {
  local extra=()
  grep -qE '#include <(torch|ATen|c10)/' "$2" && extra=(--extra-arg=-std=c++17)
  clang-tidy --quiet -p "$1" "${extra[@]}" "$2" 2>/dev/null
}
export -f tidy_one
if git ls-files 'src/*.cpp' 'apps/*.cpp' | xargs -P "$(nproc)" -I{} bash -c 'tidy_one "$0" "$1"' "$build_dir" {}; then
  echo "tidy: no findings"
else
  echo "tidy: findings above" >&2
  exit 1
fi
