#!/usr/bin/python3
"""A base-size audio transformer: the helper's model load and forward against Python torch.

Builds once (cached under --cache/ast-base) a TorchScript model with the shape
of AST-base and seeded random weights: input [1,1024,128] (frames x mel bands)
turned to [1,1,128,1024], a 16x16 patch embedding with stride 10 (12 x 101 =
1212 patches), class and distillation tokens, learned position embedding, 12
pre-norm encoder layers (width 768, 12 heads, MLP 3072, GELU, LayerNorm eps
1e-6), a final LayerNorm, the mean of the two class tokens and Linear(768, 527)
giving scores [1,527]; labels.txt names the 527 outputs. About 346 MB.

Then, one after the other in one run, on a 10-s test file:

  helper  started with a clean environment (PATH and HOME only): configure time
          (request to answer, once the process has started); the first classify,
          sent as soon as configure answers (it waits for the model's preparation),
          its durationMs and its chunk's forward time; K more classify requests,
          each chunk's forward time from its stderr line "chunk 1/1 done ...
          prediction=XXXms" and durationMs; peak RSS (VmHWM). Once as started
          (reduced precision where the model is costly), once with
          COREML_HELPER_PRECISION=fp32 and once with COREML_HELPER_PRECISION=int8.
  python  torch in a child process, --py-threads threads (default 2), raised
          malloc thresholds and libtorch's AVX-512 kernels where the processor runs
          them (its best settings): torch.jit.load time, one warm-up forward, then
          K forwards under torch.inference_mode() on the file's normalised fbank
          (bench/pipeline_peer.py's features); fp32, and the model and input cast
          to bf16; and int8: the eager module's linear layers dynamically quantised
          (per-channel weights, oneDNN, the engine Debian's torch has) with the
          attention products in bf16, its parity taken against fp32 on the confident
          variant in the same process, on the test file and on the first chunk of
          each recording in examples/.
  ort     ONNX Runtime (npm onnxruntime-node, installed once under the cache with
          its GPU download skipped) on the same model exported to ONNX opset 17,
          the same threads, the same features (bench/ort_peer.js); and its dynamic
          int8 form (u8 activations per tensor, s8 weights per output column), written
          with python3-onnx (quantize_onnx).

Then parity: the helper as started against itself with COREML_HELPER_PRECISION=fp32
on a confident variant of the model (head weights scaled by --scale), on the test
file and on each recording in examples/ (real audio, whole files); the helper
with COREML_HELPER_PRECISION=int8 against the same; ONNX Runtime int8 against its
fp32 on the test file, with the scores times --scale (the confident variant's head);
and ONNX Runtime's scores against torch's. Prints a table of medians, first forwards and the
run-to-run spread (slowest over fastest timed forward), the ratios, and a JSON line at
the end. --model compares another model directory,
helper and python fp32 only (the default model at one thread: --model
bench/models/batch-model --py-threads 1).

Usage: /usr/bin/python3 bench/ast_bench.py [--helper build/coreml-helper]
           [--cache build/bench-ast] [-k 5] [--py-threads 2] [--scale 10]
           [--helper-env NAME=VALUE ...]
"""
import argparse
import json
import os
import queue
import re
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time
import wave

import numpy as np

from helper_process import clean_environment, peak_rss_mb

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
MODEL_VERSION = 1  # bump when the architecture or the initialisation changes, to rebuild
PREDICTION = re.compile(r"chunk \d+/\d+ done .*\bprediction=([0-9.]+)ms")
SAMPLE_RATE = 16000
INT8 = {"COREML_HELPER_PRECISION": "int8"}
HELPER_ENV = {}  # --helper-env: every helper run's, beside PATH and HOME
ORT_VERSION = "1.31.1"
# Python's best settings: freed blocks kept (the helper caches them itself), and
# libtorch's AVX-512 kernels, which its own detection misses on this processor (the
# helper chooses them itself where the processor runs AVX-512).
PY_ENV = {"MALLOC_MMAP_THRESHOLD_": "4294967296", "MALLOC_TRIM_THRESHOLD_": "100000000000"}
if "avx512bw" in open("/proc/cpuinfo", encoding="ascii", errors="replace").read():
    PY_ENV["ATEN_CPU_CAPABILITY"] = "avx512"


# ---------------------------------------------------------------- model

def eager_model(seed):
    """The AST-base-shaped model (bench/ast_model.py) with seeded random weights, as an eager module."""
    import torch
    from ast_model import AstBase, initialise

    torch.manual_seed(seed)
    return initialise(AstBase()).eval()


def build_model(model_dir, seed):
    """Scripts and saves the AST-base-shaped model with seeded random weights."""
    import torch

    scripted = torch.jit.script(eager_model(seed))
    with torch.inference_mode():
        assert tuple(scripted(torch.zeros(1, 1024, 128)).shape) == (1, 527)

    os.makedirs(model_dir, exist_ok=True)
    # Written under temporary names and renamed last, so an interrupted build is not cached.
    torch.jit.save(scripted, os.path.join(model_dir, "model.pt.tmp"))
    with open(os.path.join(model_dir, "labels.txt.tmp"), "w", encoding="utf-8") as f:
        f.writelines(f"label{i:03d}\n" for i in range(527))
    os.replace(os.path.join(model_dir, "model.pt.tmp"), os.path.join(model_dir, "model.pt"))
    os.replace(os.path.join(model_dir, "labels.txt.tmp"), os.path.join(model_dir, "labels.txt"))


def export_onnx(onnx_path, seed):
    """Exports the same model (same seed, so the same weights) to ONNX opset 17.

    From the eager module with gradients on: torch's ONNX export traces it."""
    import torch

    model = eager_model(seed)
    torch.onnx.export(model, (torch.zeros(1, 1024, 128),), onnx_path + ".tmp", opset_version=17,
                      input_names=["input_values"], output_names=["scores"])
    os.replace(onnx_path + ".tmp", onnx_path)


def scale_head(model, scale):
    """Scales the head's weights in place, so that the top class stands out."""
    import torch

    with torch.no_grad():
        model.head.weight.mul_(scale)
        model.head.bias.mul_(scale)


def make_confident(source_dir, target_dir, scale):
    """A copy of the model whose head's weights are scaled, so that its top class stands out."""
    import torch

    model = torch.jit.load(os.path.join(source_dir, "model.pt"), map_location="cpu").eval()
    scale_head(model, scale)
    os.makedirs(target_dir, exist_ok=True)
    torch.jit.save(model, os.path.join(target_dir, "model.pt.tmp"))
    shutil.copyfile(os.path.join(source_dir, "labels.txt"), os.path.join(target_dir, "labels.txt"))
    os.replace(os.path.join(target_dir, "model.pt.tmp"), os.path.join(target_dir, "model.pt"))


def cached_onnx(cache, seed):
    """The ONNX export of the model, made once."""
    path = os.path.join(cache, "ast-base", f"model-{MODEL_VERSION}-{seed}.onnx")
    if not os.path.exists(path):
        print(f"exporting the model to {path} ...", flush=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--export-onnx", path, "--seed", str(seed)],
                       check=True, capture_output=True)
    return path


def quantize_onnx(source, target):
    """ONNX Runtime's dynamic int8 form of the exported model, written with python3-onnx
    (onnxruntime.quantization is not packaged for Debian): each MatMul by a constant
    [K, N] weight becomes DynamicQuantizeLinear of its input (u8, per tensor, zero
    point) -> MatMulInteger by s8 weights quantised per output column (symmetric, zero
    points 0) -> Cast to float -> Mul by input scale x column scales, the pattern
    onnxruntime's own quantize_dynamic(per_channel=True) writes and its graph optimiser
    fuses into DynamicQuantizeMatMul. The head (a Gemm) stays float32, as the attention
    products (MatMul of two activations) do."""
    import onnx
    from onnx import helper, numpy_helper

    model = onnx.load(source)
    graph = model.graph
    weights = {i.name: i for i in graph.initializer}
    nodes, replaced = [], set()
    for node in graph.node:
        weight = weights.get(node.input[1]) if node.op_type == "MatMul" else None
        if weight is None or len(weight.dims) != 2:
            nodes.append(node)
            continue
        w = numpy_helper.to_array(weight).astype(np.float32)
        column_scales = np.abs(w).max(axis=0) / 127.0
        column_scales[column_scales == 0] = 1.0
        name = weight.name
        replaced.add(name)
        graph.initializer.extend([
            numpy_helper.from_array(np.clip(np.round(w / column_scales), -127, 127).astype(np.int8), name + "_q"),
            numpy_helper.from_array(np.zeros(w.shape[1], np.int8), name + "_zero"),
            numpy_helper.from_array(column_scales.astype(np.float32), name + "_scale")])
        x, out = node.input[0], node.output[0]
        nodes += [
            helper.make_node("DynamicQuantizeLinear", [x], [out + "_xq", out + "_xs", out + "_xz"]),
            helper.make_node("MatMulInteger", [out + "_xq", name + "_q", out + "_xz", name + "_zero"], [out + "_i32"]),
            helper.make_node("Cast", [out + "_i32"], [out + "_f32"], to=onnx.TensorProto.FLOAT),
            helper.make_node("Mul", [out + "_xs", name + "_scale"], [out + "_scales"]),
            helper.make_node("Mul", [out + "_f32", out + "_scales"], [out])]
    kept = [w for w in graph.initializer if w.name not in replaced]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    del graph.node[:]
    graph.node.extend(nodes)
    onnx.checker.check_model(model)
    onnx.save(model, target)


def cached_onnx_int8(cache, onnx_path):
    """The dynamic int8 form of the ONNX export, made once."""
    path = onnx_path[:-len(".onnx")] + "-int8.onnx"
    if not os.path.exists(path):
        print(f"writing the int8 ONNX model {path} ...", flush=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--quantize-onnx", onnx_path, path + ".tmp"],
                       check=True)
        os.replace(path + ".tmp", path)
    return path


def cached_confident(cache, model_dir, scale):
    """The confident variant of the model, made once."""
    target = os.path.join(cache, f"ast-base-confident-{MODEL_VERSION}-{scale:g}")
    if not os.path.exists(os.path.join(target, "model.pt")):
        subprocess.run([sys.executable, os.path.abspath(__file__), "--confident", model_dir, target,
                        "--scale", str(scale)], check=True)
    return target


def ort_runtime(cache):
    """Where onnxruntime-node is installed from npm (once; its GPU download skipped)."""
    prefix = os.path.join(cache, "ort")
    if not os.path.exists(os.path.join(prefix, "node_modules", "onnxruntime-node", "package.json")):
        print(f"installing onnxruntime-node@{ORT_VERSION} under {prefix} ...", flush=True)
        os.makedirs(prefix, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", prefix, "--no-save", f"onnxruntime-node@{ORT_VERSION}"],
                       env=dict(os.environ, ONNXRUNTIME_NODE_INSTALL="skip"), check=True,
                       stdout=subprocess.DEVNULL)
    return os.path.join(prefix, "node_modules")


def cached_model(cache, seed):
    """The model directory, built first (in a child, to keep torch out of this process) if needed."""
    model_dir = os.path.join(cache, "ast-base")
    stamp_path = os.path.join(model_dir, "build.json")
    wanted = {"version": MODEL_VERSION, "seed": seed}
    try:
        with open(stamp_path, encoding="utf-8") as f:
            if json.load(f) == wanted and os.path.exists(os.path.join(model_dir, "model.pt")):
                return model_dir
    except (OSError, ValueError):
        pass
    print(f"building the AST-base-shaped model under {model_dir} ...", flush=True)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--build", model_dir, "--seed", str(seed)],
                   check=True)
    with open(stamp_path, "w", encoding="utf-8") as f:
        json.dump(wanted, f)
    return model_dir


def test_file(cache):
    """10 s of 16 kHz mono: a tone with harmonics and some noise, so one full chunk."""
    path = os.path.join(cache, "tone10s.wav")
    if not os.path.exists(path):
        rng = np.random.default_rng(10)
        t = np.arange(10 * SAMPLE_RATE) / SAMPLE_RATE
        x = sum(0.3 / k * np.sin(2 * np.pi * 220.0 * k * t) for k in range(1, 6))
        x = x + 0.01 * rng.standard_normal(t.size)
        with wave.open(path + ".tmp", "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SAMPLE_RATE)
            w.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())
        os.replace(path + ".tmp", path)
    return path


# ---------------------------------------------------------------- helper side

def top3(probs):
    """The three highest (label, probability) pairs of a label -> probability dict."""
    return sorted(probs.items(), key=lambda item: -item[1])[:3]


def example_files():
    """The recordings under examples/: real audio for the parity checks."""
    folder = os.path.join(ROOT, "examples")
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder))]


def run_helper(helper, model_dir, path, k, extra_env=None, parity_files=()):
    """Configure time, the first request, per-chunk forward times and durationMs of K more, peak RSS;
    then the probabilities of each of `parity_files` (untimed)."""
    proc = subprocess.Popen([helper], env={**clean_environment(), **HELPER_ENV, **(extra_env or {})},
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            bufsize=1)
    predictions = queue.Queue()
    started = threading.Event()

    def read_stderr():
        for line in proc.stderr:
            started.set()
            match = PREDICTION.search(line)
            if match:
                predictions.put(float(match.group(1)))

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()

    def request(message):
        proc.stdin.write(json.dumps(message) + "\n")
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline() or "{}")
        if not answer.get("ok"):
            raise SystemExit(f"helper failed: {answer}")
        return answer

    try:
        # Its first diagnostic line says the process has started (libraries loaded),
        # as python's import of torch has before its timed load.
        started.wait(timeout=60)
        start = time.perf_counter()
        request({"id": 0, "type": "configure", "modelPath": model_dir})
        configure_s = time.perf_counter() - start
        # The first classification is sent as soon as configure answers, as a host would:
        # it waits for the model's preparation, then runs its chunk.
        first = request({"id": 1, "type": "classify", "filePath": path})
        first_forward = predictions.get(timeout=600)
        forwards, durations = [], []
        last = first
        for i in range(2, k + 2):
            last = request({"id": i, "type": "classify", "filePath": path})
            durations.append(last["durationMs"])
            # The chunk line is written before the answer; stderr is read on another thread.
            forwards.append(predictions.get(timeout=600))
        rss = peak_rss_mb(proc.pid)
        file_probs = {}
        for i, parity_file in enumerate(parity_files):
            answer = request({"id": 1000 + i, "type": "classify", "filePath": parity_file})
            file_probs[os.path.basename(parity_file)] = {p["label"]: p["prob"] for p in answer["topProbs"]}
    finally:
        proc.stdin.close()
        proc.wait()
    reader.join(timeout=10)
    return {"configure_s": configure_s, "first_request_ms": first["durationMs"], "first_forward_ms": first_forward,
            "forward_ms": forwards, "duration_ms": durations, "peak_rss_mb": rss,
            "probs": {p["label"]: p["prob"] for p in last["topProbs"]}, "file_probs": file_probs}


# ---------------------------------------------------------------- python side

def timed_forwards(model, features, k):
    """The last scores and the times of K + 1 forwards (the first is the warm-up), in ms."""
    import torch

    forwards = []
    with torch.inference_mode():
        for _ in range(k + 1):
            start = time.perf_counter()
            scores = model(features)
            forwards.append((time.perf_counter() - start) * 1000.0)
    return scores, forwards


def first_chunk_features(path):
    """The normalised fbank of a file's first 10-s chunk, as bench/pipeline_peer.py makes it."""
    import pipeline_peer as peer

    return peer.features(peer.chunks(peer.remove_silence(peer.read_mono_16k(path)))[0])


def python_side(model_dir, path, k, threads, bf16, features_out):
    """Runs in a child process: load, warm up, K forwards; prints one JSON line."""
    sys.path.insert(0, BENCH_DIR)
    import torch
    import pipeline_peer as peer

    if threads > 0:
        torch.set_num_threads(threads)
    features = first_chunk_features(path)
    if features_out:
        features.contiguous().numpy().astype("<f4").tofile(features_out)

    start = time.perf_counter()
    model = torch.jit.load(os.path.join(model_dir, "model.pt"), map_location="cpu").eval()
    if bf16:
        model = model.to(torch.bfloat16)
        features = features.to(torch.bfloat16)
    load_s = time.perf_counter() - start
    scores, forwards = timed_forwards(model, features, k)
    labels = peer.load_labels(model_dir)
    probs = peer.probabilities(scores.float(), labels, peer.is_multi_label(model_dir))
    print(json.dumps({"load_s": load_s, "warmup_ms": forwards[0], "forward_ms": forwards[1:],
                      "threads": torch.get_num_threads(), "torch": torch.__version__,
                      "probs": probs, "scores": scores.float().flatten().tolist(),
                      "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))


def python_int8_side(path, k, threads, seed, scale):
    """Runs in a child process: the eager module, its head scaled by `scale`, with int8
    linear layers and bf16 attention: K timed forwards and its parity against fp32."""
    sys.path.insert(0, BENCH_DIR)
    import copy
    import types

    import torch
    from torch.ao.quantization import per_channel_dynamic_qconfig, quantize_dynamic
    import pipeline_peer as peer

    if threads > 0:
        torch.set_num_threads(threads)
    if "onednn" in torch.backends.quantized.supported_engines:
        torch.backends.quantized.engine = "onednn"
    features = first_chunk_features(path)
    reference = eager_model(seed)
    scale_head(reference, scale)
    model = quantize_dynamic(copy.deepcopy(reference), {torch.nn.Linear: per_channel_dynamic_qconfig},
                             dtype=torch.qint8)

    def bf16_attention(self, x):
        b, n, c = x.shape
        qkv = self.qkv(x).reshape(b, n, 3, self.heads, c // self.heads).permute(2, 0, 3, 1, 4).bfloat16()
        q, key, v = qkv[0] * self.scale, qkv[1], qkv[2]
        attention = (q @ key.transpose(-2, -1)).softmax(dim=-1)
        return self.proj((attention @ v).transpose(1, 2).reshape(b, n, c).float())

    for block in model.blocks:
        block.attention.forward = types.MethodType(bf16_attention, block.attention)
    scores, forwards = timed_forwards(model, features, k)
    labels = [f"label{i:03d}" for i in range(scores.shape[-1])]
    file_parity = {}
    with torch.inference_mode():
        fp32_scores = reference(features)
        # The examples' first chunks: real audio.
        for example in example_files():
            x = first_chunk_features(example)
            file_parity[os.path.basename(example)] = parity(peer.probabilities(model(x).float(), labels),
                                                            peer.probabilities(reference(x).float(), labels))
    print(json.dumps({"warmup_ms": forwards[0], "forward_ms": forwards[1:],
                      "probs": peer.probabilities(scores.float(), labels),
                      "fp32_probs": peer.probabilities(fp32_scores.float(), labels), "file_parity": file_parity}))


def run_python_int8(path, k, threads, seed, scale):
    command = [sys.executable, os.path.abspath(__file__), "--python-int8-side", path, "-k", str(k),
               "--py-threads", str(threads), "--seed", str(seed), "--scale", str(scale)]
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=dict(os.environ, **PY_ENV)).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_python(model_dir, path, k, threads, bf16=False, features_out=None):
    command = [sys.executable, os.path.abspath(__file__), "--python-side", model_dir, "--file", path, "-k", str(k),
               "--py-threads", str(threads)]
    if bf16:
        command.append("--py-bf16")
    if features_out:
        command += ["--features-out", features_out]
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=dict(os.environ, **PY_ENV)).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_ort(cache, onnx_path, features_path, k, threads):
    node_modules = ort_runtime(cache)
    out = subprocess.run(["node", os.path.join(BENCH_DIR, "ort_peer.js"), onnx_path, features_path, str(k),
                          str(threads)], check=True, capture_output=True, text=True,
                         env=dict(os.environ, NODE_PATH=node_modules)).stdout
    return json.loads(out.strip().splitlines()[-1])


# ---------------------------------------------------------------- report

def fmt_all(values):
    return "[" + ", ".join(f"{v:.0f}" for v in values) + "]"


def spread(values):
    """The run-to-run spread of timed forwards: the slowest over the fastest."""
    return max(values) / min(values)


def print_rows(rows, decimals=0, every=True):
    """The table of (label, side) rows: median, first forward, max/min and, with every,
    each timed forward."""
    print(f"{'':44} {'median ms':>10} {'first':>8} {'max/min':>8}" + ("  all" if every else ""))
    for label, row in rows:
        first = row.get("first_forward_ms", row.get("warmup_ms"))
        line = (f"{label:44} {statistics.median(row['forward_ms']):10.{decimals}f} {first:8.{decimals}f} "
                f"{spread(row['forward_ms']):8.2f}")
        print(line + (f"  {fmt_all(row['forward_ms'])}" if every else ""))


def parity(ours, reference):
    """Whether the top labels agree, and the largest difference over the reference's top three."""
    same = max(ours, key=ours.get) == max(reference, key=reference.get)
    worst = max(abs(ours.get(label, 0.0) - prob) for label, prob in top3(reference))
    return same, worst


def confident_probs(scores, scale):
    """label -> probability of a score row times `scale` (the confident variant's)."""
    z = np.asarray(scores, dtype=np.float64) * scale
    p = np.exp(z - z.max())
    p /= p.sum()
    return {f"label{i:03d}": float(v) for i, v in enumerate(p)}


def print_file_parity(title, file_parity):
    """One line per file: top label equal or not, largest top-3 difference; then the worst."""
    print(f"{title}:")
    for name, (same, diff) in file_parity.items():
        print(f"  {name:24} top label {'equal' if same else 'DIFFERENT'}, largest top-3 difference {diff:.4f}")
    print(f"  worst {max(diff for _, diff in file_parity.values()):.4f}, labels equal on "
          f"{sum(same for same, _ in file_parity.values())} of {len(file_parity)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "coreml-helper"),
                        help="helper binary (default: build/coreml-helper)")
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "bench-ast"),
                        help="where the model and the test file are made once (default: build/bench-ast)")
    parser.add_argument("-k", type=int, default=5, help="timed forwards on each side (default 5)")
    parser.add_argument("--py-threads", type=int, default=2,
                        help="torch and ONNX Runtime threads of the peers (default 2; 0: as torch chooses)")
    parser.add_argument("--seed", type=int, default=527, help="weight initialisation seed")
    parser.add_argument("--scale", type=float, default=10.0,
                        help="head weight scale of the confident variant used for parity (default 10: "
                             "top class about 0.9 on the test file)")
    parser.add_argument("--model", help="compare this model directory instead of the transformer, helper "
                        "and python fp32 only (e.g. bench/models/batch-model with --py-threads 1)")
    parser.add_argument("--helper-env", action="append", default=[], metavar="NAME=VALUE",
                        help="set for every helper run, e.g. DNNL_MAX_CPU_ISA=AVX2 and ATEN_CPU_CAPABILITY=avx2 "
                             "for AVX2 kernels on an AVX-512 processor (the peers keep theirs)")
    parser.add_argument("--build", metavar="DIR", help=argparse.SUPPRESS)
    parser.add_argument("--export-onnx", metavar="PATH", help=argparse.SUPPRESS)
    parser.add_argument("--confident", nargs=2, metavar=("SOURCE", "TARGET"), help=argparse.SUPPRESS)
    parser.add_argument("--quantize-onnx", nargs=2, metavar=("SOURCE", "TARGET"), help=argparse.SUPPRESS)
    parser.add_argument("--python-side", metavar="DIR", help=argparse.SUPPRESS)
    parser.add_argument("--py-bf16", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--python-int8-side", metavar="FILE", help=argparse.SUPPRESS)
    parser.add_argument("--features-out", help=argparse.SUPPRESS)
    parser.add_argument("--file", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.build:
        build_model(args.build, args.seed)
        return
    if args.export_onnx:
        export_onnx(args.export_onnx, args.seed)
        return
    if args.confident:
        make_confident(args.confident[0], args.confident[1], args.scale)
        return
    if args.quantize_onnx:
        quantize_onnx(args.quantize_onnx[0], args.quantize_onnx[1])
        return
    if args.python_int8_side:
        python_int8_side(args.python_int8_side, args.k, args.py_threads, args.seed, args.scale)
        return
    if args.python_side:
        python_side(args.python_side, args.file, args.k, args.py_threads, args.py_bf16, args.features_out)
        return

    HELPER_ENV.update(item.split("=", 1) for item in args.helper_env)
    helper = os.path.abspath(args.helper)
    if not os.access(helper, os.X_OK):
        raise SystemExit(f"no helper binary at {helper}")
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    model_dir = os.path.abspath(args.model) if args.model else cached_model(cache, args.seed)
    path = test_file(cache)
    features_path = os.path.join(cache, "tone10s-features.f32")
    transformer = not args.model
    if transformer:
        onnx_path = cached_onnx(cache, args.seed)
        onnx_int8_path = cached_onnx_int8(cache, onnx_path)
        confident_dir = cached_confident(cache, model_dir, args.scale)
        ort_runtime(cache)
    fp32 = {"COREML_HELPER_PRECISION": "fp32"}
    load_before = os.getloadavg()

    # Every side one after the other, nothing else running.
    ours = run_helper(helper, model_dir, path, args.k)
    rows = [("helper, as started (auto precision)", ours)]
    if transformer:
        rows.append(("helper, COREML_HELPER_PRECISION=fp32", run_helper(helper, model_dir, path, args.k, fp32)))
        ours_int8 = run_helper(helper, model_dir, path, args.k, INT8)
        rows.append(("helper, COREML_HELPER_PRECISION=int8", ours_int8))
    py = run_python(model_dir, path, args.k, args.py_threads, features_out=features_path)
    rows.append((f"python torch fp32, {py['threads']} threads", py))
    if transformer:
        rows.append((f"python torch bf16, {py['threads']} threads",
                     run_python(model_dir, path, args.k, args.py_threads, bf16=True)))
        int8 = run_python_int8(path, args.k, args.py_threads, args.seed, args.scale)
        rows.append((f"python torch int8 + bf16 attention, {py['threads']} threads", int8))
        ort = run_ort(cache, onnx_path, features_path, args.k, args.py_threads or 2)
        rows.append((f"ONNX Runtime {ort['version']} fp32, {args.py_threads or 2} threads", ort))
        ort_int8 = run_ort(cache, onnx_int8_path, features_path, args.k, args.py_threads or 2)
        rows.append((f"ONNX Runtime {ort['version']} dynamic int8, {args.py_threads or 2} threads", ort_int8))
    load_after = os.getloadavg()

    size_mb = os.path.getsize(os.path.join(model_dir, "model.pt")) / 1e6
    name = os.path.basename(model_dir) if args.model else "AST-base-shaped model"
    if HELPER_ENV:
        print("\nhelper runs with " + " ".join(f"{k}={v}" for k, v in HELPER_ENV.items()))
    print(f"\n{name} ({size_mb:.0f} MB), one 10-s chunk, K={args.k}; load average "
          f"{load_before[0]:.2f} before, {load_after[0]:.2f} after; python torch {py['torch']}")
    print_rows(rows)
    ours_forward = statistics.median(ours["forward_ms"])
    result = {"bench": "ast", "k": args.k, "model_mb": round(size_mb, 1), "model": model_dir, "helper_env": HELPER_ENV,
              "rows": {label: {"forward_ms_median": round(statistics.median(row["forward_ms"]), 1),
                               "forward_ms_all": [round(v, 1) for v in row["forward_ms"]],
                               "max_over_min": round(spread(row["forward_ms"]), 3),
                               "first_ms": round(row.get("first_forward_ms", row.get("warmup_ms")), 1)}
                       for label, row in rows},
              "loadavg": [round(load_before[0], 2), round(load_after[0], 2)]}
    print(f"helper: configure {ours['configure_s']:.2f} s (python jit.load {py['load_s']:.2f} s, "
          f"{ours['configure_s'] / py['load_s']:.2f}x); first request {ours['first_request_ms']:.0f} ms "
          f"(its chunk {ours['first_forward_ms']:.0f} ms, {ours['first_forward_ms'] / ours_forward:.2f}x the later "
          f"median); peak RSS {ours['peak_rss_mb']:.0f} MB")
    result.update({"configure_s": round(ours["configure_s"], 3), "jit_load_s": round(py["load_s"], 3),
                   "first_request_ms": round(ours["first_request_ms"], 1),
                   "first_chunk_ratio": round(ours["first_forward_ms"] / ours_forward, 3),
                   "peak_rss_mb": round(ours["peak_rss_mb"], 1)})
    print(f"ratio helper/python fp32: {ours_forward / statistics.median(py['forward_ms']):.2f}x")
    if transformer:
        ort_forward = statistics.median(ort["forward_ms"])
        print(f"ratio helper/ONNX Runtime: {ours_forward / ort_forward:.2f}x")
        int8_forward = statistics.median(ours_int8["forward_ms"])
        ort_int8_forward = statistics.median(ort_int8["forward_ms"])
        print(f"ratio helper int8/ONNX Runtime fp32: {int8_forward / ort_forward:.2f}x; helper int8/ONNX Runtime "
              f"int8: {int8_forward / ort_int8_forward:.2f}x; ONNX Runtime int8/fp32: "
              f"{ort_int8_forward / ort_forward:.2f}x")
        result.update({"ratio_int8_ort": round(int8_forward / ort_forward, 3),
                       "ratio_int8_ort_int8": round(int8_forward / ort_int8_forward, 3)})
        ort_diff = max(abs(a - b) for a, b in zip(ort["scores"], py["scores"]))
        # Parity on the confident variant: the helper as started against its float32 self.
        examples = example_files()
        sure = run_helper(helper, confident_dir, path, 1, parity_files=examples)
        sure_fp32 = run_helper(helper, confident_dir, path, 1, fp32, parity_files=examples)
        same, worst = parity(sure["probs"], sure_fp32["probs"])
        print(f"parity, confident variant (head x{args.scale:g}): top label {'equal' if same else 'DIFFERENT'}, "
              f"largest top-3 difference {worst:.4f} (fp32 top 3: "
              + ", ".join(f"{label} {prob:.3f}" for label, prob in top3(sure_fp32["probs"]))
              + f"); ONNX Runtime scores against python fp32: largest difference {ort_diff:.1e}")
        file_parity = {name: parity(probs, sure_fp32["file_probs"][name]) for name, probs in sure["file_probs"].items()}
        print_file_parity("helper as started against its fp32, examples/ (whole files)", file_parity)
        sure_int8 = run_helper(helper, confident_dir, path, 1, INT8, parity_files=examples)
        helper_int8_same, helper_int8_worst = parity(sure_int8["probs"], sure_fp32["probs"])
        print(f"parity, helper COREML_HELPER_PRECISION=int8 against its fp32, confident variant: top label "
              f"{'equal' if helper_int8_same else 'DIFFERENT'}, largest top-3 difference {helper_int8_worst:.4f}")
        helper_int8_files = {name: parity(probs, sure_fp32["file_probs"][name])
                             for name, probs in sure_int8["file_probs"].items()}
        print_file_parity("helper int8 against its fp32, examples/ (whole files)", helper_int8_files)
        # The confident variant's head is the plain model's scaled, so its scores are
        # the plain ones times --scale (the int8 graph leaves the head in float32).
        ort_int8_same, ort_int8_worst = parity(confident_probs(ort_int8["scores"], args.scale),
                                               confident_probs(ort["scores"], args.scale))
        print(f"parity, ONNX Runtime int8 against its fp32, confident variant (scores x{args.scale:g}): top label "
              f"{'equal' if ort_int8_same else 'DIFFERENT'}, largest top-3 difference {ort_int8_worst:.4f}")
        result.update({"helper_int8_same_label": helper_int8_same,
                       "helper_int8_top3_max_diff": round(helper_int8_worst, 5),
                       "helper_int8_examples_parity": {name: [same, round(diff, 5)]
                                                       for name, (same, diff) in helper_int8_files.items()},
                       "ort_int8_same_label": ort_int8_same, "ort_int8_top3_max_diff": round(ort_int8_worst, 5)})
        int8_same, int8_worst = parity(int8["probs"], int8["fp32_probs"])
        print(f"python int8 + bf16 attention against fp32, confident variant: top label "
              f"{'equal' if int8_same else 'DIFFERENT'}, largest top-3 difference {int8_worst:.4f}")
        print_file_parity("python int8 + bf16 attention against fp32, examples/ (first chunks)", int8["file_parity"])
        result.update({"int8_same_label": int8_same, "int8_top3_max_diff": round(int8_worst, 5),
                       "examples_parity": {name: [same, round(diff, 5)] for name, (same, diff) in file_parity.items()},
                       "int8_examples_parity": {name: [same, round(diff, 5)]
                                                for name, (same, diff) in int8["file_parity"].items()}})
        result.update({"ratio_ort": round(ours_forward / ort_forward, 3),
                       "ratio_python_fp32": round(ours_forward / statistics.median(py["forward_ms"]), 3),
                       "parity_same_label": same, "parity_top3_max_diff": round(worst, 5),
                       "ort_vs_torch_max_diff": ort_diff})
    print(json.dumps(result))


if __name__ == "__main__":
    main()
