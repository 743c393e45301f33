#!/usr/bin/python3
"""Peer for the whole classification pipeline: what a user would write in Python.

torchaudio decodes each file, channels are averaged, torchaudio.functional.resample
(sinc_interpolation, Hann window, width 6, rolloff 0.99) brings it to 16 kHz,
silence is removed with the helper's rule (RMS frames of 2048 every 512, centred,
active when louder than 50 dB below the loudest), the signal is cut into 10 s chunks
(the last zero-filled), each chunk becomes Kaldi-compatible fbank features
(torchaudio.compliance.kaldi.fbank, 25 ms / 10 ms, Hann window, 128 bands from
20 to 8000 Hz, no dither) padded to 1024 frames and normalised with
(x + 4.2677393) / 9.1379948, and the TorchScript model scores every chunk; scores
become probabilities (kept when they already look like probabilities, else softmax;
for a multi-label model, config.json's problem_type, each kept in [0, 1] or a sigmoid)
and are averaged over the chunks.

Files are classified one after another on one process; torch uses --threads
threads. Prints one line per file and the throughput in files/s.

Usage: /usr/bin/python3 bench/pipeline_peer.py --model models/instrument-family \\
           --folder examples [--threads 2] [--repeat 1] [--quiet]
"""
import argparse
import json
import math
import os
import time

import numpy as np
import torch
import torchaudio
import torchaudio.compliance.kaldi as kaldi
import torchaudio.functional as F

SAMPLE_RATE = 16000
CHUNK_SECONDS = 10
TENSOR_FRAMES = 1024
AUDIO_EXTENSIONS = {".wav", ".flac", ".mp3", ".ogg", ".opus", ".m4a", ".aiff", ".aif", ".caf"}


def load_labels(model_dir):
    labels_path = os.path.join(model_dir, "labels.txt")
    if os.path.exists(labels_path):
        with open(labels_path, encoding="utf-8") as f:
            labels = [line.rstrip("\r\n") for line in f]
        while labels and not labels[-1]:
            labels.pop()
        return labels
    config_path = os.path.join(model_dir, "config.json")
    if os.path.exists(config_path):
        with open(config_path, encoding="utf-8") as f:
            id2label = json.load(f).get("id2label", {})
        return [id2label[str(i)] for i in range(len(id2label))]
    return []


def read_mono_16k(path):
    waveform, rate = torchaudio.load(path)  # [channels, frames], float32
    mono = waveform.mean(dim=0)
    if rate != SAMPLE_RATE:
        mono = F.resample(mono, rate, SAMPLE_RATE, lowpass_filter_width=6, rolloff=0.99,
                          resampling_method="sinc_interpolation")
    return mono


def remove_silence(samples, top_db=50.0, frame_length=2048, hop_length=512):
    x = samples.numpy().astype(np.float32)
    n = len(x)
    pad = frame_length // 2
    padded = np.concatenate([np.zeros(pad, np.float32), x, np.zeros(pad, np.float32)])
    count = max(0, (n + 2 * pad - frame_length) // hop_length) + 1
    frames = np.lib.stride_tricks.sliding_window_view(padded, frame_length)[::hop_length][:count]
    level = np.sqrt((frames.astype(np.float32) ** 2).sum(axis=1, dtype=np.float32) / np.float32(frame_length))
    loudest = float(level.max()) if count else 0.0
    reference = np.float32(10.0 * math.log10(max(1e-10, loudest * loudest)))
    db = np.float32(10.0) * np.log10(np.maximum(np.float32(1e-10), level * level)) - reference
    active = db > -top_db
    if not active.any():
        return samples
    edges = np.flatnonzero(np.diff(np.concatenate([[False], active, [False]]).astype(np.int8)))
    pieces = [x[min(a * hop_length, n):min(b * hop_length, n)] for a, b in zip(edges[::2], edges[1::2])]
    return torch.from_numpy(np.concatenate(pieces) if pieces else np.zeros(0, np.float32))


def chunks(samples):
    length = SAMPLE_RATE * CHUNK_SECONDS
    count = max(1, math.ceil(len(samples) / length))
    padded = torch.zeros(count * length)
    padded[:len(samples)] = samples
    return padded.view(count, length)


def features(chunk):
    fbank = kaldi.fbank(chunk.unsqueeze(0), htk_compat=True, sample_frequency=SAMPLE_RATE,
                        use_energy=False, window_type="hanning", num_mel_bins=128, dither=0.0,
                        frame_length=25.0, frame_shift=10.0, low_freq=20.0, high_freq=8000.0,
                        preemphasis_coefficient=0.97, remove_dc_offset=True)
    fbank = torch.nn.functional.pad(fbank[:TENSOR_FRAMES], (0, 0, 0, TENSOR_FRAMES - min(len(fbank), TENSOR_FRAMES)))
    return ((fbank + 4.2677393) / 9.1379948).unsqueeze(0)


def is_multi_label(model_dir):
    """Whether config.json says the model scores each label on its own."""
    try:
        with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
            return json.load(f).get("problem_type") == "multi_label_classification"
    except (OSError, ValueError):
        return False


def probabilities(output, labels, multi_label=False):
    if isinstance(output, str):
        return {output: 1.0}
    if isinstance(output, torch.Tensor):
        scores = output.reshape(-1).double().tolist()
        pairs = list(zip(labels, scores))
    elif isinstance(output, dict):
        pairs = [(k, float(v)) for k, v in output.items() if isinstance(k, str)]
    else:
        raise ValueError(f"unsupported model output: {type(output).__name__}")
    values = [v for _, v in pairs]
    if multi_label:  # each a probability of its own: kept in [0, 1], else a logit's sigmoid
        if all(0.0 <= v <= 1.0 for v in values):
            return dict(pairs)
        return {k: 1.0 / (1.0 + math.exp(-v)) if v > -700 else 0.0 for k, v in pairs}
    total = sum(values)
    if values and all(0.0 <= v <= 1.0 for v in values) and 0.98 < total < 1.02:
        return dict(pairs)
    m = max(values) if values else 0.0
    exps = [math.exp(v - m) if not math.isnan(v - m) else math.nan for v in values]
    s = sum(exps)
    return {k: (e / s if s > 0 else 0.0) for (k, _), e in zip(pairs, exps)}


def classify(path, model, labels, multi_label=False):
    samples = remove_silence(read_mono_16k(path))
    maps = []
    with torch.inference_mode():
        for chunk in chunks(samples):
            probs = probabilities(model(features(chunk)), labels, multi_label)
            if probs:
                maps.append(probs)
    if not maps:
        return "Unknown", 0.0
    totals = {}
    for probs in maps:
        for label, value in probs.items():
            if math.isfinite(value):
                totals[label] = totals.get(label, 0.0) + value
    averaged = sorted(((v / len(maps), k) for k, v in totals.items()), reverse=True)
    return (averaged[0][1], averaged[0][0]) if averaged else ("Unknown", 0.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True, help="model directory (model.pt + labels)")
    parser.add_argument("--folder", required=True, help="folder of audio files (searched recursively)")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--repeat", type=int, default=1, help="passes over the folder")
    parser.add_argument("--quiet", action="store_true", help="no line per file")
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    model = torch.jit.load(os.path.join(args.model, "model.pt"), map_location="cpu").eval()
    labels = load_labels(args.model)
    multi_label = is_multi_label(args.model)
    files = sorted(os.path.join(root, name) for root, _, names in os.walk(args.folder)
                   for name in names if os.path.splitext(name)[1].lower() in AUDIO_EXTENSIONS)
    if not files:
        raise SystemExit(f"no audio files under {args.folder}")

    # One warm-up prediction so that TorchScript's first-run optimisation is not timed.
    with torch.inference_mode():
        model(torch.zeros(1, TENSOR_FRAMES, 128))

    start = time.perf_counter()
    for _ in range(args.repeat):
        for path in files:
            label, confidence = classify(path, model, labels, multi_label)
            if not args.quiet:
                print(f"{path}\t{label}\t{confidence:.4f}")
    elapsed = time.perf_counter() - start
    count = len(files) * args.repeat
    print(f"pipeline_peer: {count} files in {elapsed:.2f} s = {count / elapsed:.2f} files/s "
          f"(torch threads {args.threads})")


if __name__ == "__main__":
    main()
