#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) into build-fuzz/ and runs each
# for the given seconds (default 60) from its committed seed corpus:
#   scripts/fuzz.sh [seconds] [target ...]
# targets: request_fuzz service_fuzz audio_fuzz dsp_fuzz model_fuzz cli_fuzz
# New inputs go to build-fuzz/corpus/<target>/, crashes to build-fuzz/artifacts/<target>/.
# Exits non-zero when a target finds a crash, a leak, a timeout or an out-of-memory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(request_fuzz service_fuzz audio_fuzz dsp_fuzz model_fuzz cli_fuzz)
build_dir="${FUZZ_BUILD_DIR:-$root/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -G Ninja -DFUZZ=ON -DSANITIZE=address \
  -DBUILD_BENCHMARKS=OFF -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"

declare -A max_len=([request_fuzz]=4096 [service_fuzz]=4096 [audio_fuzz]=4096 [dsp_fuzz]=16384 [model_fuzz]=2048
                    [cli_fuzz]=4096)
failed=()
for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  artifacts="$build_dir/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -max_len="${max_len[$target]:-4096}"
           -artifact_prefix="$artifacts/" -print_final_stats=1)
  [ -f "$root/fuzz/$target.dict" ] && options+=(-dict="$root/fuzz/$target.dict")
  echo "fuzz: $target for $seconds s"
  # libtorch's OpenMP team is not needed for one tiny model and only adds threads
  if ! OMP_NUM_THREADS=1 ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
       UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
       "$build_dir/fuzz/$target" "${options[@]}" "$corpus" "$root/fuzz/corpus/$target" \
       > "$build_dir/$target.log" 2>&1; then
    failed+=("$target")
    tail -n 60 "$build_dir/$target.log"
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE" "$build_dir/$target.log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs in $build_dir/artifacts/" >&2
  exit 1
fi
echo "fuzz: no findings"
