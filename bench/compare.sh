#!/usr/bin/env bash
# Side-by-side benchmarks: each figure of ours next to its peer, measured in one run.
# Usage: bash bench/compare.sh [build-dir]   (builds first with scripts/build.sh)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
BUILD_DIR="$build" bash "$root/scripts/build.sh" -DBUILD_BENCHMARKS=ON
py=/usr/bin/python3
model="$root/models/instrument-family"

echo "== features: one 10 s chunk, ours vs torchaudio Kaldi fbank"
ours_ms=$("$build/bench/features_bench" --benchmark_format=json 2>/dev/null |
  "$py" -c 'import json,sys; bs=[b for b in json.load(sys.stdin)["benchmarks"] if b["run_name"].startswith("BM_engineFft/") and b.get("aggregate_name")=="min"]; print(bs[0]["cpu_time"])')
"$py" "$root/bench/fbank_peer.py" --ours "$ours_ms"

echo "== resampling, silence removal and decoding, ours then peers"
"$py" "$root/bench/resample_peer.py"   # writes torchaudio's output for resample_bench to compare
"$build/bench/resample_bench"
"$py" "$root/bench/resample_peer.py" --decode-only  # the files resample_bench has just made

echo "== whole service vs the Python pipeline, same model"
"$py" "$root/bench/service_bench.py" --helper "$build/coreml-helper" --model "$model" --folder "$root/examples" --repeat 5
"$py" "$root/bench/pipeline_peer.py" --model "$model" --folder "$root/examples" --repeat 5 --quiet

echo "== a batch of short mixed-format files: helper and instrument-classify vs a frozen Python pool of one"
echo "   worker per CPU, the shipped model and the small one, on 1, 2 and all CPUs"
"$py" "$root/bench/batch_bench.py" --helper "$build/coreml-helper" --cli "$build/instrument-classify" \
  --cache "$build/bench-batch" --files 300 --repeats 3 --cpus 1,2,all --small

echo "== the shipped model's forward on one core: helper vs ONNX Runtime and frozen Python torch"
first_cpu=$("$py" -c 'import os; print(min(os.sched_getaffinity(0)))')
taskset -c "$first_cpu" "$py" "$root/bench/cnn_ort_bench.py" --helper "$build/coreml-helper" --cache "$build/bench-cnn" -k 50

echo "== AST-base-shaped transformer (seeded weights): helper configure and forward vs Python torch"
"$py" "$root/bench/ast_bench.py" --helper "$build/coreml-helper" --cache "$build/bench-ast" -k 5
