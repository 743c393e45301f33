#!/usr/bin/python3
"""Peer timings for the audio front end benchmarks.

torchaudio.functional.resample (sinc_interpolation, Hann window, width 6, rolloff
0.99) on one thread over the same 10-minute test signal as resample_bench, and
the ffmpeg CLI decoding + mono 16 kHz conversion of the files resample_bench
generates. Writes the signal and torchaudio's output to /tmp/resample_peer so
resample_bench can compare its output (max abs diff) with torchaudio's.

Usage: /usr/bin/python3 bench/resample_peer.py [--repeat 3]
"""
import argparse
import os
import subprocess
import time

import numpy as np
import torch
import torchaudio.functional as F

PEER_DIR = "/tmp/resample_peer"
AUDIO_DIR = "/tmp/audio_bench"
SECONDS = 600


def test_signal(rate):
    # Same formula as resample_bench's testSignal: two tones and a chirp, in float32.
    n = np.arange(SECONDS * rate, dtype=np.float64)
    t = n / rate
    x = 0.4 * np.sin(2 * np.pi * 440.0 * t) + 0.3 * np.sin(2 * np.pi * 3000.0 * t) \
        + 0.2 * np.sin(2 * np.pi * (100.0 + 20.0 * t) * t)
    return x.astype(np.float32)


def best_of(repeat, fn):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(1)
    os.makedirs(PEER_DIR, exist_ok=True)
    for rate in (44100, 48000):
        x = test_signal(rate)
        x.tofile(f"{PEER_DIR}/in_{rate}.f32")
        waveform = torch.from_numpy(x).unsqueeze(0)
        seconds, y = best_of(args.repeat, lambda: F.resample(
            waveform, rate, 16000, lowpass_filter_width=6, rolloff=0.99,
            resampling_method="sinc_interpolation"))
        y = y.squeeze(0).numpy().astype(np.float32)
        y.tofile(f"{PEER_DIR}/out_{rate}.f32")
        print(f"torchaudio resample {rate}->16000, 10 min mono, 1 thread: "
              f"{seconds * 1000:.1f} ms ({y.size} samples)")

    for name in ("stereo44k.wav", "stereo44k.flac", "stereo44k.mp3", "stereo44k.m4a"):
        path = os.path.join(AUDIO_DIR, name)
        if not os.path.exists(path):
            print(f"{path} missing: run resample_bench first")
            continue
        seconds, _ = best_of(args.repeat, lambda: subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-ac", "1", "-ar", "16000",
             "-f", "f32le", "-y", "/dev/null"], check=True))
        print(f"ffmpeg CLI decode+mono+16k {name}: {seconds * 1000:.1f} ms")


if __name__ == "__main__":
    main()
