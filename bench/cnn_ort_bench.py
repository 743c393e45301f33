#!/usr/bin/python3
"""The default model's forward: the helper against ONNX Runtime and Python torch.

One after the other in one run, on one 10-s chunk of a test tone (bench/ast_bench.py's):

  helper  the built helper, started with a clean environment: K + 1 classify requests,
          each chunk's forward time from its stderr line "chunk 1/1 done ...
          prediction=XXXms" (the first, which includes nothing of the model's
          preparation, reported apart).
  ort     ONNX Runtime (npm onnxruntime-node, bench/ort_peer.js, graph optimisation
          "all") on the model exported to ONNX opset 17 (cached under --cache by the
          model.pt's digest), --threads intra-op threads, one warm-up then K forwards.
  torch   the TorchScript model frozen and optimised for inference, --threads threads,
          tuned malloc and libtorch's AVX-512 kernels where the processor runs them;
          one warm-up then K forwards under inference_mode.

The export rebuilds the networks of train.py from model.pt's weights. Both peers
hear the helper's test-tone features as bench/pipeline_peer.py makes them; ONNX Runtime's
scores are checked against torch's. Pin the run yourself (taskset -c 0 for one core).

Usage: taskset -c 0 /usr/bin/python3 bench/cnn_ort_bench.py [--helper build/coreml-helper]
           [--model models/instrument-family] [--cache build/bench-cnn] [-k 50] [--threads 1]
           [--helper-env NAME=VALUE ...]
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys

import ast_bench as ast

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)


def eager_networks(scripted, train):
    """train.py's module of the scripted model, with its weights (train.network_of per
    network)."""
    member = train.network_of
    kind = scripted.original_name
    if kind == "InstrumentFamilyNet":
        return member(scripted)
    if kind == "FamilyAndPresenceNetworks":
        return train.FamilyAndPresenceNetworks([member(m) for m in scripted.one_of_n.children()],
                                               [member(m) for m in scripted.multi_label.children()]).eval()
    if kind in ("MeanOfNetworks", "MeanOfMultiLabelNetworks"):
        return getattr(train, kind)([member(m) for m in scripted.members.children()]).eval()
    raise SystemExit(f"no ONNX export for a model of kind {kind}")


def export_onnx(model_dir, onnx_path):
    """Runs in a child: the eager networks exported for [1, 1024, 128], checked against the
    scripted model first."""
    import torch

    sys.path.insert(0, os.path.join(ROOT, "training"))
    import train

    scripted = torch.jit.load(os.path.join(model_dir, "model.pt"), map_location="cpu").eval()
    model = eager_networks(scripted, train)
    x = torch.rand(1, train.FRAMES, train.BANDS) * 0.5 - 0.5
    with torch.no_grad():
        gap = float((model(x) - scripted(x)).abs().max())
        if gap > 1e-4:
            raise SystemExit(f"the rebuilt networks differ from model.pt by {gap}")
        torch.onnx.export(model, (x,), onnx_path + ".tmp", opset_version=17,
                          input_names=["input_values"], output_names=["scores"])
    os.replace(onnx_path + ".tmp", onnx_path)


def cached_onnx(cache, model_dir):
    """The ONNX export of model_dir's model.pt, made once per digest of it."""
    with open(os.path.join(model_dir, "model.pt"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    path = os.path.join(cache, f"model-{digest}.onnx")
    if not os.path.exists(path):
        print(f"exporting {model_dir} to {path} ...", flush=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--export-onnx", path, "--model", model_dir],
                       check=True, capture_output=True)
    return path


def torch_side(model_dir, path, k, threads, features_out):
    """Runs in a child: the test tone's features written out, the model frozen and
    optimised, one warm-up and K timed forwards; prints one JSON line."""
    import torch

    torch.set_num_threads(threads)
    features = ast.first_chunk_features(path)
    features.contiguous().numpy().astype("<f4").tofile(features_out)
    model = torch.jit.load(os.path.join(model_dir, "model.pt"), map_location="cpu").eval()
    model = torch.jit.optimize_for_inference(torch.jit.freeze(model))
    scores, forwards = ast.timed_forwards(model, features, k)
    print(json.dumps({"warmup_ms": forwards[0], "forward_ms": forwards[1:], "torch": torch.__version__,
                      "scores": scores.float().flatten().tolist()}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "coreml-helper"))
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "instrument-family"))
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "bench-cnn"))
    parser.add_argument("-k", type=int, default=50, help="timed forwards on each side (default 50)")
    parser.add_argument("--threads", type=int, default=1, help="the peers' intra-op threads (default 1)")
    parser.add_argument("--helper-env", action="append", default=[], metavar="NAME=VALUE",
                        help="set for the helper, e.g. DNNL_MAX_CPU_ISA=AVX2 for AVX2 kernels")
    parser.add_argument("--export-onnx", metavar="PATH", help=argparse.SUPPRESS)
    parser.add_argument("--torch-side", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--features-out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    model_dir = os.path.abspath(args.model)
    if args.export_onnx:
        export_onnx(model_dir, args.export_onnx)
        return
    if args.torch_side:
        torch_side(model_dir, args.torch_side, args.k, args.threads, args.features_out)
        return

    ast.HELPER_ENV.update(item.split("=", 1) for item in args.helper_env)
    helper = os.path.abspath(args.helper)
    if not os.access(helper, os.X_OK):
        raise SystemExit(f"no helper binary at {helper}")
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    path = ast.test_file(cache)
    features_path = os.path.join(cache, "tone10s-features.f32")
    onnx_path = cached_onnx(cache, model_dir)
    ast.ort_runtime(cache)
    load_before = os.getloadavg()

    ours = ast.run_helper(helper, model_dir, path, args.k)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--torch-side", path, "--model", model_dir,
                          "-k", str(args.k), "--threads", str(args.threads), "--features-out", features_path],
                         check=True, capture_output=True, text=True, env=dict(os.environ, **ast.PY_ENV)).stdout
    py = json.loads(out.strip().splitlines()[-1])
    ort = ast.run_ort(cache, onnx_path, features_path, args.k, args.threads)
    load_after = os.getloadavg()

    rows = [("helper", ours), (f"ONNX Runtime {ort['version']}, {args.threads} thread(s)", ort),
            (f"python torch {py['torch']} frozen, {args.threads} thread(s)", py)]
    if ast.HELPER_ENV:
        print("\nhelper runs with " + " ".join(f"{k}={v}" for k, v in ast.HELPER_ENV.items()))
    print(f"\n{os.path.basename(model_dir)}, one 10-s chunk, K={args.k}; load average "
          f"{load_before[0]:.2f} before, {load_after[0]:.2f} after; CPUs {sorted(os.sched_getaffinity(0))}")
    ast.print_rows(rows, decimals=2, every=False)
    medians = {label: statistics.median(row["forward_ms"]) for label, row in rows}
    ort_gap = max(abs(a - b) for a, b in zip(ort["scores"], py["scores"]))
    ratio_ort = medians["helper"] / medians[rows[1][0]]
    ratio_torch = medians["helper"] / medians[rows[2][0]]
    print(f"ratio helper/ONNX Runtime: {ratio_ort:.2f}x; helper/python torch: {ratio_torch:.2f}x; "
          f"ONNX Runtime scores against torch's: largest difference {ort_gap:.1e}")
    print(json.dumps({"bench": "cnn_ort", "k": args.k, "model": model_dir, "helper_env": ast.HELPER_ENV,
                      "threads": args.threads, "cpus": sorted(os.sched_getaffinity(0)),
                      "rows": {label: {"forward_ms_median": round(medians[label], 2),
                                       "max_over_min": round(ast.spread(row["forward_ms"]), 3)}
                               for label, row in rows},
                      "ratio_ort": round(ratio_ort, 3), "ratio_python": round(ratio_torch, 3),
                      "ort_vs_torch_max_diff": ort_gap, "loadavg": [round(load_before[0], 2), round(load_after[0], 2)]}))


if __name__ == "__main__":
    main()
