#!/usr/bin/python3
"""Trains the default instrument-family model on extract-features output.

Input: the dataset manifest (training/generate_dataset.py) and the feature folder of
extract-features (per split S: S_frames.npy float32 [F, 128] and S_index.npy int64
[R, 4] = (manifest row, chunk, first frame, stored frames)). A chunk's full
[1024, 128] tensor is its stored frames, then the silence value up to frame 998,
then the fill value (what a zero-filled 10-second chunk gives).

Output: <out>/model.pt (TorchScript; forward(x: float32 [1, 1024, 128]) -> [1, 12]
logits, in the order of <out>/labels.txt) and <out>/labels.txt; the validation
report (top-1 per chunk and per clip, per-family accuracy, confusion matrix) goes
to stderr and <out-report>.

Deterministic for a given --seed on one machine (torch, numpy and random seeded;
every network trains on one thread, so the rebuild, the validation and --final give the
same weights).
"""
import argparse
import copy
import csv
import ctypes
import json
import math
import multiprocessing
import os
import random
import sys
import time
import warnings
from typing import Tuple

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

LABELS = ["keyboard", "mallet", "organ", "reed", "guitar", "bass", "strings", "vocal",
          "brass", "flute", "synth", "drums"]
FRAMES, BANDS, COMPUTED_FRAMES = 1024, 128, 998
FEATURE_SCALE, FEATURE_OFFSET = 9.1379948, 4.2677393  # feature = (ln power + offset) / scale
SILENCE = float(np.float32((-23.0 * math.log(2.0) + FEATURE_OFFSET) / FEATURE_SCALE))
FILL = float(np.float32(FEATURE_OFFSET / FEATURE_SCALE))


INPUT_POOL = 4    # frames averaged before the network (40 ms steps)
BAND_POOL = 2     # and neighbouring bands (64 bands of about 2 mel bands)
STEP_FRAMES = 32  # frames per time step of the network's features (320 ms)


def chunk_input(x: torch.Tensor, silence: float = SILENCE, fill: float = FILL,
                input_pool: int = INPUT_POOL, band_pool: int = BAND_POOL,
                step_frames: int = STEP_FRAMES) -> Tuple[torch.Tensor, torch.Tensor]:
    """What every network hears of features x [B, T, 128] (or [T, 128]): the pooled input
    [B, 1, T / 4, 64] and which of its time steps carry signal [B, T / 32] (1 or 0).
    Frames that are padding (every band at the silence value, or every band at the fill
    value) carry none; a chunk without any signal frame is judged on all of it. The
    defaults stand for the module's constants, which TorchScript does not read."""
    if x.dim() == 2:
        x = x.unsqueeze(0)
    frames = x.shape[1]
    x = x[:, :frames - frames % step_frames]
    padding = ((x - silence).amax(dim=2) < 1e-3) | ((x - fill).abs().amax(dim=2) < 1e-3)
    v = F.max_pool1d((~padding).float().unsqueeze(1), step_frames).squeeze(1)
    v = torch.where(v.sum(dim=1, keepdim=True) > 0, v, torch.ones_like(v))
    return F.avg_pool2d(x.unsqueeze(1), (input_pool, band_pool)), v


class InstrumentFamilyNet(nn.Module):
    """Small CNN over the log-mel image; pools over the time steps that carry signal, so
    a 1-second clip and a full 10-second chunk are judged on their sound alone."""

    def __init__(self, classes: int = 12, widths=(32, 64, 96, 128, 192), dropout: float = 0.3,
                 depth=(1, 1, 1, 1, 1)):
        super().__init__()
        layers = []
        pools = [(2, 2), (2, 2), (2, 2), (1, 2), (1, 1)]  # 64 bands -> 4; 8 input steps -> 1
        if len(depth) == 1:  # one count for every block
            depth = tuple(depth) * len(pools)
        channels = 1
        for width, pool, convolutions in zip(widths, pools, depth):
            for _ in range(convolutions):
                layers += [nn.Conv2d(channels, width, 3, padding=1, bias=False),
                           nn.BatchNorm2d(width), nn.ReLU(inplace=True)]
                channels = width
            if pool != (1, 1):
                layers.append(nn.MaxPool2d(pool))
        self.features = nn.Sequential(*layers)
        self.dropout = nn.Dropout(dropout)
        self.head = nn.Linear(2 * channels, classes)
        self.window_steps = 2  # heard(): windows of 0.64 s

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        h, v = chunk_input(x)
        whole, _, _ = self.pool(self.features(h).mean(dim=3), v)
        return self.head(self.dropout(whole))

    def pool(self, h: torch.Tensor, v: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        """The steps' features h [B, C, T'] pooled over the steps where v [B, T'] is 1:
        their mean and peak side by side [B, 2C]; beside it the steps' features zeroed
        and floored where v is 0, which windows of them are pooled from."""
        signal = v.unsqueeze(1)  # [B, 1, T']
        sounding = h * signal
        peaks = h.masked_fill(signal == 0, -1e4)
        whole = torch.cat([sounding.sum(dim=2) / v.sum(dim=1, keepdim=True), peaks.amax(dim=2)], dim=1)
        return whole, sounding, peaks

    def heard(self, x: torch.Tensor, multi_label: bool) -> torch.Tensor:
        """Each class's probability [B, 12] as the models built from this network hear
        features x: heard_input() of chunk_input(x)."""
        h, v = chunk_input(x)
        return self.heard_input(h, v, multi_label)

    def heard_input(self, pooled: torch.Tensor, v: torch.Tensor, multi_label: bool) -> torch.Tensor:
        """Each class's probability [B, 12] (softmax, or sigmoid per label) of a chunk's
        chunk_input(): the geometric mean of the whole chunk's and that of its best
        window (window_steps steps, one step apart, with signal). The network trains on
        short crops; a family that plays clearly for a moment of a mixture is not
        averaged away by the rest of the chunk. In eval mode only (no dropout)."""
        features, sounding, peaks = self.pool(self.features(pooled).mean(dim=3), v)
        whole = self.head(features)
        # Per window: the mean over its signal steps is the ratio of the windows' means.
        share = F.avg_pool1d(v.unsqueeze(1), self.window_steps, 1)  # [B, 1, N]
        means = F.avg_pool1d(sounding, self.window_steps, 1) / share.clamp(min=1e-6)
        windows = self.head(torch.cat([means, F.max_pool1d(peaks, self.window_steps, 1)], dim=1).transpose(1, 2))
        if multi_label:
            whole_p, windows_p = torch.sigmoid(whole), torch.sigmoid(windows)
        else:
            whole_p, windows_p = F.softmax(whole, dim=1), F.softmax(windows, dim=2)
        best = windows_p.masked_fill(share.transpose(1, 2) == 0, 0.0).amax(dim=1)
        return torch.sqrt(whole_p * best)


def probability_logit(probs: torch.Tensor) -> torch.Tensor:
    """The logit of probabilities, so that a sigmoid gives them back."""
    probs = probs.clamp(min=1e-7, max=1.0 - 1e-7)
    return torch.log(probs) - torch.log1p(-probs)


# The one-of-N networks' share in family_and_presence's weighted geometric mean (its
# default argument there: TorchScript reads no module-level float).
ONE_OF_N_WEIGHT = 0.15


def family_and_presence(family: torch.Tensor, presence: torch.Tensor,
                        one_of_n_weight: float = ONE_OF_N_WEIGHT) -> torch.Tensor:
    """Each family's probability where one-of-N networks (family: their mean softmax) and
    multi-label networks (presence: their mean sigmoids) are heard together: a weighted
    geometric mean of the two. The one-of-N networks name a single instrument more often;
    the multi-label ones hear the second and third family of a mixture and give speech
    and noise no family, so they weigh more. A one-of-N softmax shares its mass among the
    families: at its full weight it would push the quieter families of a mixture down."""
    return family.pow(one_of_n_weight) * presence.pow(1.0 - one_of_n_weight)


class MeanOfMultiLabelNetworks(nn.Module):
    """Multi-label networks trained apart, heard together: the output is the logit of
    their mean probability per label, so its sigmoid is that mean."""

    def __init__(self, members):
        super().__init__()
        self.members = nn.ModuleList(members)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        pooled, v = chunk_input(x)
        probs = []
        for member in self.members:
            probs.append(member.heard_input(pooled, v, True))
        return probability_logit(torch.stack(probs).mean(dim=0))


class FamilyAndPresenceNetworks(nn.Module):
    """One-of-N and multi-label networks trained apart, heard together: the output is the
    logit of family_and_presence() of each kind's mean, so its sigmoid is that probability."""

    def __init__(self, one_of_n, multi_label):
        super().__init__()
        self.one_of_n = nn.ModuleList(one_of_n)
        self.multi_label = nn.ModuleList(multi_label)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        pooled, v = chunk_input(x)
        family = []
        for member in self.one_of_n:
            family.append(member.heard_input(pooled, v, False))
        presence = []
        for member in self.multi_label:
            presence.append(member.heard_input(pooled, v, True))
        return probability_logit(family_and_presence(torch.stack(family).mean(dim=0),
                                                     torch.stack(presence).mean(dim=0)))


class MeanOfNetworks(nn.Module):
    """Networks trained apart, heard together: the output is the log of their mean
    probabilities (heard()), so its softmax is that mean, normalised."""

    def __init__(self, members):
        super().__init__()
        self.members = nn.ModuleList(members)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        pooled, v = chunk_input(x)
        probs = []
        for member in self.members:
            probs.append(member.heard_input(pooled, v, False))
        # The floor keeps a vanishing probability finite for whoever reads the scores.
        return torch.log(torch.stack(probs).mean(dim=0).clamp(min=1e-30))


# ---------------------------------------------------------------- data

def keep_freed_memory():
    """glibc otherwise hands the top of the heap back after each step and faults it in
    again on the next: a third of a training process's time went to brk and page faults."""
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:
        return
    m_trim_threshold, m_top_pad, m_mmap_threshold = -1, -2, -3
    libc.mallopt(m_mmap_threshold, 256 << 20)
    libc.mallopt(m_trim_threshold, 1 << 30)
    libc.mallopt(m_top_pad, 64 << 20)


_frames = {}


def load_frames(path):
    """A feature file, mapped once however many splits share it. Mapped, not read: the
    networks trained at once (the members, the folds) share one copy in the page cache
    instead of each holding the whole file (12.7 GB for 24 480 clips)."""
    if path not in _frames:
        frames = np.load(path, mmap_mode="r")
        with warnings.catch_warnings():  # read only: chunks are copied out of it
            warnings.simplefilter("ignore", UserWarning)
            _frames[path] = torch.from_numpy(frames)
    return _frames[path]


class Split:
    """The chunks of the manifest rows that keep() accepts, over one feature file pair."""

    def __init__(self, folder, name, labels_of_rows, keep=None, targets_of_rows=None, row_weights=None):
        self.frames = load_frames(os.path.join(folder, f"{name}_frames.npy"))
        index = np.load(os.path.join(folder, f"{name}_index.npy"))
        if keep is not None:
            index = index[np.array([bool(keep(int(r))) for r in index[:, 0]], dtype=bool)]
        self.rows, self.chunks = index[:, 0], index[:, 1]
        self.offsets, self.counts = index[:, 2], index[:, 3]
        # A family's index, or -1 for a mixture or a clip without an instrument.
        self.labels = np.array([labels_of_rows[r] for r in self.rows], dtype=np.int64)
        # Multi-label: the families playing, one 0/1 column per family.
        self.targets = (torch.from_numpy(np.asarray(targets_of_rows)[self.rows]).float()
                        if targets_of_rows is not None else None)
        # Each chunk's sampling weight (its source's --source-weights entry).
        self.weights = (np.asarray(row_weights)[self.rows] if row_weights is not None
                        else np.ones(len(self.rows)))

    def __len__(self):
        return len(self.rows)

    def tensor(self, i, start=0, length=FRAMES):
        """Frames [start, start + length) of chunk i's full tensor."""
        out = torch.empty(length, BANDS)
        t = torch.arange(start, start + length)
        out[:] = torch.where(t < COMPUTED_FRAMES, SILENCE, FILL).unsqueeze(1)
        n = int(self.counts[i])
        lo, hi = max(start, 0), min(start + length, n)
        if hi > lo:
            o = int(self.offsets[i])
            out[lo - start:hi - start] = self.frames[o + lo:o + hi]
        return out


def crop_batch(split, ids, crop, rng, stretch=0.0):
    """Training crops: mostly within the stored frames, sometimes with the padding.
    With stretch > 0, a crop of crop * r frames (ln r uniform in [-stretch, stretch]) is
    resampled to crop frames: the same notes played faster or slower."""
    batch = torch.empty(len(ids), crop, BANDS)
    for j, i in enumerate(ids):
        length = crop
        if stretch > 0:
            length = min(FRAMES, max(8, round(crop * math.exp(rng.uniform(-stretch, stretch)))))
        n = int(split.counts[i])
        r = rng.random()
        if n > length and r < 0.85:
            start = rng.randint(0, n - length)
        elif r < 0.7:
            start = 0
        elif r < 0.9:
            start = -rng.randint(0, length // 2)  # the sound begins inside the crop
        else:
            start = rng.randint(0, max(0, n - length // 4))
        start = min(start, FRAMES - length)
        if start < 0:
            head = torch.full((-start, BANDS), SILENCE)
            frames = torch.cat([head, split.tensor(i, 0, length + start)])
        else:
            frames = split.tensor(i, start, length)
        if length != crop:
            frames = F.interpolate(frames.t().unsqueeze(0), size=crop, mode="linear",
                                   align_corners=False).squeeze(0).t()
        batch[j] = frames
    return batch


def padding_frames(x):
    """The frames [..., T] of features [..., T, 128] that are padding: every band at the
    silence value, or every band at the fill value."""
    return ((x - SILENCE).amax(dim=-1) < 1e-3) | ((x - FILL).abs().amax(dim=-1) < 1e-3)


def augment(x, gen, masks=2, max_shift=4):
    """Gain, band shifts and SpecAugment masks, on signal frames only."""
    signal = (~padding_frames(x)).unsqueeze(2)  # [B, T, 1]
    b, t, f = x.shape
    gain = (torch.rand(b, 1, 1, generator=gen) - 0.5) * 0.7  # about +-15 dB
    y = torch.clamp(x + gain, min=SILENCE)
    shift = torch.randint(-max_shift, max_shift + 1, (b, 1, 1), generator=gen)
    bands = torch.clamp(torch.arange(f).view(1, 1, f) - shift, 0, f - 1).expand(b, t, f)
    y = y.gather(2, bands)
    count = signal.sum(dim=(1, 2)).clamp(min=1).float()
    mean = ((y * signal).sum(dim=(1, 2)) / (count * f)).view(b, 1, 1)
    masked = torch.zeros(b, t, f, dtype=torch.bool)
    for size, width, dim in ((f, 16, 2), (t, t // 10, 1)):
        for _ in range(masks):
            w = torch.randint(0, width + 1, (b, 1, 1), generator=gen)
            start = (torch.rand(b, 1, 1, generator=gen) * (size - w + 1)).long()
            pos = torch.arange(size).view(1, 1, size) if dim == 2 else torch.arange(size).view(1, size, 1)
            masked |= (pos >= start) & (pos < start + w)
    y = torch.where(masked, mean, y)
    return torch.where(signal, y, x)


def mix_power(a, b, lam):
    """The features of lam * (power of a) + (1 - lam) * (power of b): the two sounds
    played together, mixed where they add, in the mel power domain."""
    la = a * FEATURE_SCALE + math.log(lam)  # the offset cancels
    lb = b * FEATURE_SCALE + math.log(1.0 - lam)
    return torch.logaddexp(la, lb) / FEATURE_SCALE


def mix_levelled(parts, gains_db):
    """The features of parts ([T, 128] each) played together, each first brought to one
    mean power over its signal frames and then set gains_db apart; the mix keeps the
    first part's level, and frames where no part sounds keep the first part's padding."""
    total, first_level, sounding = None, None, None
    for part, gain in zip(parts, gains_db):
        signal = ~padding_frames(part)
        if not signal.any():
            continue
        log_power = part * FEATURE_SCALE - FEATURE_OFFSET
        level = torch.logsumexp(log_power[signal], dim=(0, 1)) - math.log(int(signal.sum()) * BANDS)
        if first_level is None:
            first_level = level
        power = torch.exp(log_power - level + gain * math.log(10.0) / 10.0) * signal.unsqueeze(1)
        total = power if total is None else total + power
        sounding = signal if sounding is None else sounding | signal
    if total is None:
        return parts[0]
    floor = SILENCE * FEATURE_SCALE - FEATURE_OFFSET
    mixed = (torch.clamp(torch.log(total.clamp(min=1e-30)) + first_level, min=floor) + FEATURE_OFFSET) / FEATURE_SCALE
    return torch.where(sounding.unsqueeze(1), mixed, parts[0])


# ---------------------------------------------------------------- evaluation

def chunk_probabilities(model, split, multi_label, batch_size=16):
    """Each chunk's class probabilities [N, 12]: softmax, or sigmoid per label."""
    model.eval()
    probs = np.zeros((len(split), len(LABELS)))
    with torch.no_grad():
        for s in range(0, len(split), batch_size):
            ids = range(s, min(len(split), s + batch_size))
            x = torch.stack([split.tensor(i) for i in ids])
            probs[s:s + len(ids)] = model.heard(x, multi_label).numpy()
    return probs


def evaluate(model, split, groups=None, multi_label=False):
    """Validation figures of the single-family chunks; groups (manifest row -> name) adds
    top-1 per clip per group. The probabilities of every chunk are in "probs"."""
    return held_out_result(chunk_probabilities(model, split, multi_label), np.asarray(split.rows),
                           split.labels, groups)


def held_out_result(probs, rows, labels, groups=None):
    """score() of the single-family chunks (labels >= 0; {"clips": 0} without any), with
    every chunk's probabilities and rows beside it ("all_probs", "all_rows")."""
    single = labels >= 0
    result = score(probs[single], rows[single], labels[single], groups) if single.any() else {"clips": 0}
    result.update(all_probs=probs, all_rows=rows)
    return result


def score(probs, rows, labels, groups=None):
    """The figures of chunk probabilities [N, 12], the chunks' manifest rows and labels."""
    chunk_top1 = float(np.mean(probs.argmax(1) == labels))
    # Per clip: the chunk probabilities averaged, as the helper does.
    clips = {}
    for i, row in enumerate(rows):
        clips.setdefault(int(row), []).append(i)
    truth = np.array([labels[ids[0]] for ids in clips.values()])
    pred = np.array([probs[ids].mean(0).argmax() for ids in clips.values()])
    confusion = np.zeros((len(LABELS), len(LABELS)), dtype=np.int64)
    for t, p in zip(truth, pred):
        confusion[t, p] += 1
    per_family = confusion.diagonal() / np.maximum(confusion.sum(1), 1)
    present = confusion.sum(1) > 0
    by_group = {}
    if groups:
        names = np.array([groups[row] for row in clips])
        for name in sorted(set(names)):
            hit = truth[names == name] == pred[names == name]
            by_group[name] = (float(hit.mean()), int(len(hit)))
    return {"chunk_top1": chunk_top1, "clip_top1": float(np.mean(truth == pred)),
            "by_group": by_group, "rows": np.asarray(rows), "labels": np.asarray(labels),
            "macro": float(per_family[present].mean()), "per_family": per_family,
            "confusion": confusion, "clips": len(truth), "chunks": len(rows), "probs": probs}


def report_text(result, title):
    lines = [f"{title}: {result['clips']} clips ({result['chunks']} chunks)",
             f"  top-1 per clip {result['clip_top1']:.3f}, per chunk {result['chunk_top1']:.3f}, "
             f"macro (mean per-family) {result['macro']:.3f}",
             "  per family: " + ", ".join(f"{l} {a:.2f}" for l, a in zip(LABELS, result["per_family"])),
             "  per group: " + ", ".join(f"{g} {a:.3f} ({n} clips)" for g, (a, n) in result["by_group"].items()),
             "  confusion (rows true, columns predicted):",
             "  " + " " * 9 + " ".join(f"{l[:5]:>5}" for l in LABELS)]
    for label, row in zip(LABELS, result["confusion"]):
        lines.append(f"  {label:>9}" + " ".join(f"{v:5d}" for v in row))
    return "\n".join(lines)


# ---------------------------------------------------------------- training

def fit(args, sets, seed):
    """Trains a new network on the chunks of sets; returns it in eval mode."""
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)
    rng = random.Random(seed)
    gen = torch.Generator().manual_seed(seed)
    model = InstrumentFamilyNet(len(LABELS), tuple(int(w) for w in args.widths.split(",")),
                                depth=tuple(int(c) for c in args.depth.split(",")))
    # An exponential moving average of the weights is what is returned, when asked for.
    average = copy.deepcopy(model) if args.ema > 0 else None
    # Class-balanced sampling over chunks.
    pool = [(s, i) for s in sets for i in range(len(s))]
    if args.multi_label:
        weights, singles = multi_label_weights(args, pool)
    else:
        counts = np.bincount(np.concatenate([s.labels for s in sets]), minlength=len(LABELS))
        weights = np.array([s.weights[i] / counts[s.labels[i]] for s, i in pool])
    weights /= weights.sum()
    steps_per_epoch = args.steps or len(pool) // args.batch
    total = steps_per_epoch * args.epochs
    optimizer = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-2)
    scheduler = torch.optim.lr_scheduler.OneCycleLR(optimizer, max_lr=args.lr, total_steps=total,
                                                    pct_start=0.15)
    nprng = np.random.default_rng(seed)
    start_time = time.time()
    for epoch in range(args.epochs):
        model.train()
        picks = nprng.choice(len(pool), size=steps_per_epoch * args.batch, p=weights)
        loss_sum, correct = 0.0, 0
        for step in range(steps_per_epoch):
            chosen = [pool[k] for k in picks[step * args.batch:(step + 1) * args.batch]]
            x = torch.cat([crop_batch(s, [i], args.crop, rng, args.stretch) for s, i in chosen])
            if args.multi_label:
                x, targets = mix_on_the_fly(args, x, chosen, pool, singles, rng, nprng)
                logits = model(augment(x, gen, args.masks, args.shift))
                smoothed = targets * (1.0 - args.smoothing) + 0.5 * args.smoothing
                loss = F.binary_cross_entropy_with_logits(logits, smoothed)
            else:
                y = torch.tensor([s.labels[i] for s, i in chosen])
                x = augment(x, gen, args.masks, args.shift)
                if rng.random() < args.mixup:
                    # Mixup: two clips heard at once, the target shared by their weights.
                    lam = float(nprng.beta(0.4, 0.4))
                    lam = max(lam, 1.0 - lam)
                    perm = torch.randperm(len(y), generator=gen)
                    logits = model(mix_power(x, x[perm], lam))
                    loss = (lam * F.cross_entropy(logits, y, label_smoothing=0.1)
                            + (1.0 - lam) * F.cross_entropy(logits, y[perm], label_smoothing=0.1))
                else:
                    logits = model(x)
                    loss = F.cross_entropy(logits, y, label_smoothing=0.1)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            scheduler.step()
            if average is not None:
                with torch.no_grad():
                    for a, p in zip(average.parameters(), model.parameters()):
                        a.mul_(args.ema).add_(p, alpha=1.0 - args.ema)
                    for a, b in zip(average.buffers(), model.buffers()):
                        a.copy_(b)
            loss_sum += float(loss)
            if args.multi_label:  # the sets guessed exactly at one half
                correct += int(((logits > 0) == (targets > 0.5)).all(dim=1).sum())
            else:
                correct += int((logits.argmax(1) == y).sum())
            if epoch == 0 and step == 20:
                print(f"  {(time.time() - start_time) / step:.3f} s per step, "
                      f"{steps_per_epoch} steps per epoch", file=sys.stderr, flush=True)
        print(f"  epoch {epoch + 1}/{args.epochs}: loss {loss_sum / steps_per_epoch:.3f}, "
              f"train acc {correct / (steps_per_epoch * args.batch):.3f}, "
              f"{(time.time() - start_time) / 60:.1f} min", file=sys.stderr, flush=True)
    if average is not None:
        model = average
    model.eval()
    return model


def multi_label_weights(args, pool):
    """Sampling weights of a multi-label training pool: single-family chunks balanced by
    family, mixtures and clips without an instrument each a share of their own. Returns
    them with the indices into pool of the single-family chunks, by family."""
    labels = np.array([s.labels[i] for s, i in pool])
    kinds = np.array([0 if label >= 0 else (1 if s.targets[i].sum() > 0 else 2)
                      for (s, i), label in zip(pool, labels)])
    counts = np.bincount(labels[labels >= 0], minlength=len(LABELS))
    shares = {0: 1.0 - args.mixture_share - args.none_share, 1: args.mixture_share, 2: args.none_share}
    kind_counts = np.bincount(kinds, minlength=3)
    weights = np.empty(len(pool))
    for k, ((s, i), label, kind) in enumerate(zip(pool, labels, kinds)):
        base = s.weights[i]
        if kind == 0:
            weights[k] = base * shares[0] / (len(LABELS) * counts[label])
        else:
            weights[k] = base * shares[kind] / max(kind_counts[kind], 1)
    singles = {f: np.nonzero(labels == f)[0] for f in range(len(LABELS))}
    singles["none"] = np.nonzero(kinds == 2)[0]
    return weights, singles


def mix_on_the_fly(args, x, chosen, pool, singles, rng, nprng):
    """Multi-label crops: some single-family crops get crops of one or two other families
    played with them, and some crops a clip without an instrument beneath them (speech,
    noise), in the mel power domain at random relative levels. Returns the crops and
    their targets [B, 12]."""
    x = x.clone()
    targets = torch.stack([s.targets[i] for s, i in chosen])
    families = [f for f in range(len(LABELS)) if len(singles[f])]
    for j, (s, i) in enumerate(chosen):
        parts, gains = [x[j]], [0.0]
        if s.labels[i] >= 0 and rng.random() < args.mix:
            playing = {int(s.labels[i])}
            for _ in range(rng.choice([1, 1, 2])):
                family = rng.choice([f for f in families if f not in playing])
                ps, pi = pool[int(nprng.choice(singles[family]))]
                parts.append(crop_batch(ps, [pi], args.crop, rng, args.stretch)[0])
                gains.append(rng.uniform(-10.0, 0.0))
                playing.add(family)
                targets[j] = torch.maximum(targets[j], ps.targets[pi])
        if len(singles["none"]) and rng.random() < args.background:
            ps, pi = pool[int(nprng.choice(singles["none"]))]
            parts.append(crop_batch(ps, [pi], args.crop, rng, args.stretch)[0])
            gains.append(rng.uniform(-20.0, 0.0) if s.labels[i] >= 0 or s.targets[i].sum() > 0
                         else rng.uniform(-10.0, 10.0))
        if len(parts) > 1:
            x[j] = mix_levelled(parts, gains)
    return x, targets


# The folds the goal averages: the sample-based sources. FM (opl3), physical models (stk)
# and the recorded piano (keyboard only) are reported beside them.
SAMPLE_SOURCES = ("a320u", "csound", "fluidr3", "freepats", "timgm6mb")


def kind_result(result, kinds, one_shots):
    """The figures of a held-out result over its one-shot clips (one_shots) or over its
    other clips; None without any."""
    keep = np.array([(kinds[r] == "oneshot") == one_shots for r in result["rows"]], dtype=bool)
    if not keep.any():
        return None
    return score(result["probs"][keep], result["rows"][keep], result["labels"][keep])


def source_table(results, kinds):
    """The leave-one-source-out table: per held-out source one row for its notes, phrases
    and patterns and one for its one-shots, then the means over the sample-based sources
    (of each kind, and of all their clips together) and over all sources."""
    lines = ["| held-out source | clips | top-1 | macro | " + " | ".join(LABELS) + " |",
             "|---" * (len(LABELS) + 4) + "|"]

    def row(name, r):
        present = r["confusion"].sum(1) > 0
        cells = [f"{a:.2f}" if p else "-" for a, p in zip(r["per_family"], present)]
        return (f"| {name} | {r['clips']} | {r['clip_top1']:.3f} | {r['macro']:.3f} | "
                + " | ".join(cells) + " |")

    def mean_row(name, chosen):
        top1 = np.mean([r["clip_top1"] for r in chosen])
        macro = np.mean([r["macro"] for r in chosen])
        family = []
        for k in range(len(LABELS)):
            values = [r["per_family"][k] for r in chosen if r["confusion"][k].sum() > 0]
            family.append(f"{np.mean(values):.2f}" if values else "-")
        return f"| {name} | | {top1:.3f} | {macro:.3f} | " + " | ".join(family) + " |"

    regular, one_shots = {}, {}
    for source, r in results.items():
        regular[source] = kind_result(r, kinds, False) or r
        one_shots[source] = kind_result(r, kinds, True)
        lines.append(row(source, regular[source]))
        if one_shots[source] is not None:
            lines.append(row(f"{source}, one-shots", one_shots[source]))
    samples = [s for s in SAMPLE_SOURCES if s in results]
    if samples:
        lines.append(mean_row("mean over the sample-based sources", [regular[s] for s in samples]))
        chosen = [one_shots[s] for s in samples if one_shots[s] is not None]
        if chosen:
            lines.append(mean_row("their one-shots", chosen))
            lines.append(mean_row("their clips and one-shots together", [results[s] for s in samples]))
    lines.append(mean_row("mean over all sources", list(regular.values())))
    return "\n".join(lines)


# ---------------------------------------------------------------- multi-label figures

# Where thresholds are chosen: every held-out source but the FM and physical-model ones,
# which sound unlike recordings (their rows are still reported).
THRESHOLD_SKIPS = ("opl3", "stk")


def clip_probabilities(probs, rows):
    """The chunk probabilities averaged per clip, as the helper does: (rows, [clips, 12])."""
    order = {}
    for i, row in enumerate(rows):
        order.setdefault(int(row), []).append(i)
    return np.array(list(order)), np.array([probs[ids].mean(0) for ids in order.values()])


def average_precision(scores, truth):
    """The mean precision at the rank of each positive, or None without positives."""
    if truth.sum() == 0:
        return None
    ranked = truth[np.argsort(-scores, kind="stable")]
    hits = np.cumsum(ranked)
    return float(np.mean(hits[ranked > 0] / (np.nonzero(ranked > 0)[0] + 1)))


def choose_thresholds(probs, truth):
    """Per family the threshold (0.05 to 0.95) of the best F1 over the given clips."""
    grid = np.arange(0.05, 0.951, 0.01)
    chosen = []
    for k in range(len(LABELS)):
        best, best_f1 = 0.5, -1.0
        for t in grid:
            said = probs[:, k] >= t
            tp = float(np.sum(said & (truth[:, k] > 0)))
            f1 = 2 * tp / max(float(said.sum() + truth[:, k].sum()), 1.0)
            if f1 > best_f1 + 1e-12:
                best, best_f1 = float(t), f1
        chosen.append(round(best, 2))
    return np.array(chosen)


def mixture_figures(probs, truth):
    """mAP over the families that play in some of the clips, recall of the families
    playing among the top k (k = how many play) and the clips' count."""
    aps = [average_precision(probs[:, k], truth[:, k]) for k in range(len(LABELS))]
    playing = truth.sum(1).astype(int)
    recall = [np.sum(truth[c, np.argsort(-probs[c])[:playing[c]]]) / playing[c] for c in range(len(truth))]
    return float(np.mean([a for a in aps if a is not None])), float(np.mean(recall)), aps


def multi_label_table(results, kinds, targets):
    """Per held-out source: its mixtures (mAP, recall@k, exact set), its single-family
    clips named alone, its clips without an instrument given no family, each at
    thresholds chosen on the other sources' clips; then the pooled mixture AP per family.
    Returns the text and the thresholds chosen on every source's clips."""
    clips = {s: clip_probabilities(r["all_probs"], r["all_rows"]) for s, r in results.items()}
    pooled = [s for s in clips if s not in THRESHOLD_SKIPS]

    def thresholds_without(left_out):
        chosen = [s for s in pooled if s != left_out]
        if not chosen:  # nothing else held out: the default threshold
            return np.full(len(LABELS), 0.5)
        return choose_thresholds(np.concatenate([clips[s][1] for s in chosen]),
                                 np.concatenate([targets[clips[s][0]] for s in chosen]))

    lines = ["| held-out source | mixtures | mAP | recall@k | exact set | single clips | named alone "
             "| clips without an instrument | given no family |", "|---" * 9 + "|"]
    means, mixture_pool = [], ([], [])
    for source, (rows, probs) in clips.items():
        limits = thresholds_without(source)
        truth = targets[rows]
        kind = np.array([kinds[r] for r in rows])
        said = probs >= limits
        cells = []
        mix = kind == "mixture"
        if mix.any():
            m_ap, recall, _ = mixture_figures(probs[mix], truth[mix])
            exact = float(np.mean(np.all(said[mix] == (truth[mix] > 0), axis=1)))
            cells += [str(int(mix.sum())), f"{m_ap:.3f}", f"{recall:.3f}", f"{exact:.3f}"]
            if source in pooled and source in SAMPLE_SOURCES:
                mixture_pool[0].append(probs[mix])
                mixture_pool[1].append(truth[mix])
                means.append((m_ap, recall, exact))
        else:
            cells += ["", "-", "-", "-"]
        single = (truth.sum(1) == 1) & ~mix
        if single.any():
            alone = float(np.mean(np.all(said[single] == (truth[single] > 0), axis=1)))
            cells += [str(int(single.sum())), f"{alone:.3f}"]
        else:
            cells += ["", "-"]
        none = truth.sum(1) == 0
        if none.any():
            cells += [str(int(none.sum())), f"{float(np.mean(~said[none].any(axis=1))):.3f}"]
        else:
            cells += ["", "-"]
        lines.append(f"| {source} | " + " | ".join(cells) + " |")
    if means:
        m = np.mean(means, axis=0)
        lines.append(f"| mean over the sample-based sources | | {m[0]:.3f} | {m[1]:.3f} | {m[2]:.3f} | | | | |")
    if mixture_pool[0]:
        probs, truth = np.concatenate(mixture_pool[0]), np.concatenate(mixture_pool[1])
        m_ap, recall, aps = mixture_figures(probs, truth)
        lines += ["", f"Their mixtures pooled ({len(truth)}): mAP {m_ap:.3f}, recall@k {recall:.3f}; AP per family: "
                  + ", ".join(f"{label} {a:.2f}" for label, a in zip(LABELS, aps) if a is not None)]
    shipped = thresholds_without(None)
    lines += ["", "thresholds chosen on every source's clips: "
              + ", ".join(f"{label} {t:.2f}" for label, t in zip(LABELS, shipped))]
    return "\n".join(lines), shipped


_fold_context = {}


def noise_snr(variation):
    """The background noise's SNR in dB from a manifest variation ("mono/room1/comp0/pink12"),
    or infinity for a clip without noise."""
    noise = variation.split("/")[-1]
    digits = noise.lstrip("abcdefghijklmnopqrstuvwxyz")
    return float(digits) if digits else math.inf


FINAL = ""  # the fold that holds nothing out: the shipped model


class Render:
    """One rendered dataset's manifest: each row's label, targets, source and whether it
    is trained on (--min-snr, --train-without, a one-of-N network's families only)."""

    def __init__(self, args, manifest, features):
        with open(manifest, newline="") as f:
            self.rows = list(csv.DictReader(f))
        self.features = features
        # A mixture's label lists its families ("guitar;brass"); a clip without an instrument is "none".
        self.targets_of_rows = np.array([family_targets(r["label"]) for r in self.rows], dtype=np.float32)
        self.labels = [LABELS.index(r["label"]) if r["label"] in LABELS else -1 for r in self.rows]
        self.sources = [r["source"] for r in self.rows]
        left_out = set(filter(None, args.train_without.split(",")))
        self.trainable = [noise_snr(r["variation"]) >= args.min_snr and (args.multi_label or label >= 0)
                          and r["source"] not in left_out and r["kind"] not in left_out
                          for r, label in zip(self.rows, self.labels)]
        self.targets = self.targets_of_rows if args.multi_label else None
        source_weights = {name: float(weight) for name, weight in
                          (pair.split("=") for pair in args.source_weights.split(",") if pair)}
        self.row_weights = np.array([source_weights.get(source, 1.0) for source in self.sources])

    def training_split(self, held_out_source=None):
        """The chunks trained on, those of held_out_source left out."""
        return Split(self.features, "all", self.labels,
                     lambda r: self.sources[r] != held_out_source and self.trainable[r],
                     self.targets, self.row_weights)


def run_fold(source):
    """Trains on every source but one and scores all the clips of that one. FINAL trains on
    all, exports with --final and scores the sources a one-of-N network has no fold for
    (those without an instrument, which it never trains on): {source: result}."""
    args, renders = _fold_context["args"], _fold_context["renders"]
    start_time = time.time()
    if source == FINAL:
        everything = [render.training_split() for render in renders]
        model = fit(args, everything, args.seed)
        if args.final:
            export(model, args.out, everything[0], args.multi_label)
            print(f"final model in {args.out}: {(time.time() - start_time) / 60:.1f} min",
                  file=sys.stderr, flush=True)
        return {other: held_out(model, other) for other in _fold_context["scored_by_final"]}
    train = [render.training_split(source) for render in renders]
    print(f"holding out {source}: train {sum(map(len, train))} chunks", file=sys.stderr, flush=True)
    result = held_out(fit(args, train, args.seed), source)
    print(f"held-out source {source}: {(time.time() - start_time) / 60:.1f} min", file=sys.stderr, flush=True)
    return {source: result}


def held_out(model, source):
    """The model's result on every clip of source; with --probs its chunk probabilities,
    their rows and the model's weights are saved."""
    args, labels, sources = (_fold_context[k] for k in ("args", "labels", "sources"))
    held = Split(args.features, "all", labels, lambda r: sources[r] == source, _fold_context["targets"])
    result = evaluate(model, held, multi_label=args.multi_label)
    if args.probs:
        np.save(os.path.join(args.probs, f"{source}-probs.npy"), result["all_probs"])
        np.save(os.path.join(args.probs, f"{source}-rows.npy"), held.rows)
        torch.save(model.state_dict(), os.path.join(args.probs, f"{source}-model.pt"))
    if result["clips"]:
        print(report_text(result, f"held-out source {source}"), file=sys.stderr, flush=True)
    return result


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", default="data/instrument-family/manifest.csv")
    parser.add_argument("--features", default="data/instrument-family/features")
    parser.add_argument("--out", default="models/instrument-family")
    parser.add_argument("--report", default="data/instrument-family/sources-report.md")
    parser.add_argument("--holdout", default="",
                        help="comma-separated sources to validate by leaving each out in turn "
                             "('all': every source); nothing is exported")
    parser.add_argument("--epochs", type=int, default=12)
    parser.add_argument("--steps", type=int, default=0, help="steps per epoch (0: one pass)")
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--crop", type=int, default=256, help="training crop in frames")
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--mixup", type=float, default=0.5,
                        help="share of training batches mixed with a shuffled copy of themselves")
    parser.add_argument("--min-snr", type=float, default=-1e9,
                        help="clips with background noise nearer than this many dB are not trained on")
    parser.add_argument("--shift", type=int, default=4, help="largest random band shift")
    parser.add_argument("--source-weights", default="",
                        help="sampling weight per source in training, e.g. opl3=0.3,stk=0.3")
    parser.add_argument("--stretch", type=float, default=0.0,
                        help="largest |ln| of the random time stretch of a training crop")
    parser.add_argument("--ema", type=float, default=0.0,
                        help="decay of a moving average of the weights, returned instead (0: off)")
    parser.add_argument("--probs", default="",
                        help="with --holdout: folder for each fold's held-out chunk probabilities, "
                             "their manifest rows and the fold's weights")
    parser.add_argument("--combine", default="",
                        help="comma-separated folders of networks trained apart, averaged instead "
                             "of training: their model.pt into one model in --out, or with "
                             "--holdout their --probs into the table")
    parser.add_argument("--masks", type=int, default=2, help="SpecAugment masks per axis")
    parser.add_argument("--seed", type=int, default=20261217)
    parser.add_argument("--widths", default="32,64,96,128,192", help="CNN channels per block")
    parser.add_argument("--depth", default="1",
                        help="convolutions per block: one count, or one per block")
    parser.add_argument("--more", default="",
                        help="comma-separated folders of other renders (manifest.csv, features/) "
                             "trained on too, a held-out source's clips left out; never scored")
    parser.add_argument("--train-without", default="",
                        help="comma-separated sources and clip kinds kept out of training "
                             "(a held-out source is still scored on all its clips)")
    parser.add_argument("--final", action="store_true",
                        help="with --holdout: also train on every source and export to --out, "
                             "in the same pool of jobs")
    parser.add_argument("--jobs", type=int, default=1,
                        help="held-out folds trained at once, one thread each")
    parser.add_argument("--multi-label", action="store_true",
                        help="one independent probability per family (sigmoid, binary cross-entropy); "
                             "trains on the manifest's mixtures and clips without an instrument too")
    parser.add_argument("--mix", type=float, default=0.35,
                        help="multi-label: share of single-family crops played with one or two other families")
    parser.add_argument("--background", type=float, default=0.15,
                        help="multi-label: share of crops with a clip without an instrument beneath them")
    parser.add_argument("--mixture-share", type=float, default=0.2,
                        help="multi-label: share of training crops drawn from the rendered mixtures")
    parser.add_argument("--none-share", type=float, default=0.15,
                        help="multi-label: share of training crops drawn from clips without an instrument")
    parser.add_argument("--smoothing", type=float, default=0.05,
                        help="multi-label: targets pulled this far towards one half")
    parser.add_argument("--thresholds", default="",
                        help="multi-label: a thresholds.json (written by --holdout) for the exported "
                             "model's config.json")
    parser.add_argument("--smoke", action="store_true", help="random tensors, no data")
    args = parser.parse_args()
    torch.set_num_threads(1)
    keep_freed_memory()

    if args.smoke:
        train, val = smoke_splits(args.features, args.multi_label)
        model = fit(args, [train], args.seed)
        print(report_text(evaluate(model, val, multi_label=args.multi_label), "smoke"), file=sys.stderr)
        export(model, args.out, val, args.multi_label)
        return
    if args.combine:
        args.multi_label = any(is_multi_label(folder) for folder in args.combine.split(","))
    if args.combine and not args.holdout:
        export_mean(args.combine.split(","), args.out, args.thresholds)
        return
    main_render = Render(args, args.manifest, args.features)
    rows, targets_of_rows = main_render.rows, main_render.targets_of_rows
    labels_of_rows, source_of_rows = main_render.labels, main_render.sources
    kinds_of_rows = [r["kind"] for r in rows]
    trainable, targets = main_render.trainable, main_render.targets
    sources = sorted(set(source_of_rows)) if args.holdout == "all" else args.holdout.split(",")
    if args.combine:
        write_table(args, combined_results(args.combine.split(","), sources, labels_of_rows),
                    kinds_of_rows, targets_of_rows)
        return
    renders = [main_render] + [Render(args, os.path.join(folder, "manifest.csv"), os.path.join(folder, "features"))
                               for folder in filter(None, args.more.split(","))]
    if not args.holdout:
        everything = [render.training_split() for render in renders]
        print(f"training on {sum(map(len, everything))} chunks of {len(rows)} clips", file=sys.stderr)
        model = fit(args, everything, args.seed)
        export(model, args.out, everything[0], args.multi_label)
        return
    # A one-of-N network never trains on clips without an instrument: leaving their
    # source out would train the network of every source, so that one scores them.
    scored_by_final = [] if args.multi_label else [
        s for s in sources if not any(trainable[r] for r, source in enumerate(source_of_rows) if source == s)]
    folds = [s for s in sources if s not in scored_by_final]
    if args.final or scored_by_final:
        folds.append(FINAL)
    if args.probs:
        write_labels(args.probs, args.multi_label)
    for render in renders:  # shared by the forked folds
        load_frames(os.path.join(render.features, "all_frames.npy"))
    _fold_context.update(args=args, labels=labels_of_rows, sources=source_of_rows, renders=renders,
                         targets=targets, scored_by_final=scored_by_final)
    if args.jobs > 1:
        with multiprocessing.get_context("fork").Pool(args.jobs) as workers:
            outcomes = workers.map(run_fold, folds, chunksize=1)
    else:
        outcomes = [run_fold(fold) for fold in folds]
    results = {}
    for outcome in outcomes:
        results.update(outcome)
    write_table(args, results, kinds_of_rows, targets_of_rows)


def family_targets(label):
    """The 0/1 targets of a manifest label: one family, families joined by ';', or "none"."""
    playing = [] if label == "none" else label.split(";")
    unknown = [name for name in playing if name not in LABELS]
    if unknown:
        sys.exit(f"manifest label {label!r} names no family ({', '.join(unknown)})")
    return [1.0 if name in playing else 0.0 for name in LABELS]


def write_table(args, results, kinds, targets):
    text = source_table({s: r for s, r in results.items() if r["clips"]}, kinds)
    if args.multi_label:
        table, thresholds = multi_label_table(results, kinds, targets)
        text += "\n\n" + table
        folder = os.path.dirname(args.report) or "."
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "thresholds.json"), "w") as f:
            json.dump(dict(zip(LABELS, thresholds)), f, indent=1)
    if args.combine:
        text += f"\n\nmean of the networks in {args.combine}\n"
    else:
        text += f"\n\nseed {args.seed}, {args.epochs} epochs, widths {args.widths}\n"
    print(text, file=sys.stderr)
    if args.report:
        os.makedirs(os.path.dirname(args.report) or ".", exist_ok=True)
        with open(args.report, "w") as f:
            f.write(text)


def combined_results(folders, sources, labels_of_rows):
    """Each held-out source scored on the combined chunk probabilities (combine_probs) that
    the networks of folders (each a --probs folder) gave it."""
    labels_of_rows = np.asarray(labels_of_rows)
    kinds = [is_multi_label(folder) for folder in folders]
    results = {}
    for source in sources:
        rows = np.load(os.path.join(folders[0], f"{source}-rows.npy"))
        for folder in folders[1:]:
            if not np.array_equal(np.load(os.path.join(folder, f"{source}-rows.npy")), rows):
                sys.exit(f"{folder} scored other chunks of {source} than {folders[0]}")
        probs = combine_probs([np.load(os.path.join(folder, f"{source}-probs.npy")) for folder in folders],
                              kinds)
        results[source] = held_out_result(probs, rows, labels_of_rows[rows])
    return results


def by_kind(items, multi_label):
    """items split into those of one-of-N networks and those of multi-label ones."""
    return ([item for item, kind in zip(items, multi_label) if not kind],
            [item for item, kind in zip(items, multi_label) if kind])


def combine_probs(probs, multi_label):
    """The probabilities of networks heard together, as the exported model combines them:
    the mean of one kind, or family_and_presence() of each kind's mean."""
    one_of_n, presence = by_kind(probs, multi_label)
    if not one_of_n or not presence:
        return np.mean(probs, axis=0)
    return family_and_presence(torch.from_numpy(np.mean(one_of_n, axis=0)),
                               torch.from_numpy(np.mean(presence, axis=0))).numpy()


def is_multi_label(folder):
    """Whether the networks of a model or --probs folder give independent probabilities."""
    path = os.path.join(folder, "config.json")
    if not os.path.exists(path):
        return False
    with open(path) as f:
        return json.load(f).get("problem_type") == "multi_label_classification"


def model_labels(folder):
    """The labels of an exported model or --probs folder (labels.txt, or config.json's id2label)."""
    if os.path.exists(os.path.join(folder, "labels.txt")):
        with open(os.path.join(folder, "labels.txt")) as f:
            return f.read().split()
    with open(os.path.join(folder, "config.json")) as f:
        id2label = json.load(f)["id2label"]
    return [id2label[str(i)] for i in range(len(id2label))]


def export_mean(folders, out, thresholds_path=""):
    """One model of the networks saved in folders, combined as combine_probs() does; with
    a multi-label network among them it is a multi-label model."""
    for folder in folders:
        if model_labels(folder) != LABELS:
            sys.exit(f"{folder} does not have this model's labels")
    members = [network_of(torch.jit.load(os.path.join(folder, "model.pt"))) for folder in folders]
    kinds = [is_multi_label(folder) for folder in folders]
    thresholds = None
    if thresholds_path:  # a thresholds.json, or a model's config.json
        with open(thresholds_path) as f:
            thresholds = json.load(f)
        thresholds = thresholds.get("threshold", thresholds)
    one_of_n, presence = by_kind(members, kinds)
    if not presence:
        model = MeanOfNetworks(one_of_n)
    elif not one_of_n:
        model = MeanOfMultiLabelNetworks(presence)
    else:
        model = FamilyAndPresenceNetworks(one_of_n, presence)
    export(model, out, multi_label=bool(presence), thresholds=thresholds)


def network_of(scripted):
    """The InstrumentFamilyNet of a saved network's TorchScript module (its blocks read
    from the layers it holds), with its weights: the models built from it call its
    methods beside forward()."""
    widths, depth, convolutions = [], [], 0
    layers = list(scripted.features.children())
    for k, layer in enumerate(layers):
        if layer.original_name == "Conv2d":
            convolutions += 1
            out_channels = int(layer.weight.shape[0])
        if layer.original_name == "MaxPool2d" or k == len(layers) - 1:
            widths.append(out_channels)
            depth.append(convolutions)
            convolutions = 0
    network = InstrumentFamilyNet(int(scripted.head.weight.shape[0]), tuple(widths), depth=tuple(depth))
    network.load_state_dict(scripted.state_dict())
    return network.eval()


def export(model, out, val=None, multi_label=False, thresholds=None):
    """Saves the TorchScript model and its labels (write_labels); the model is left in eval mode."""
    model.eval()
    os.makedirs(out, exist_ok=True)
    scripted = torch.jit.script(model)
    example = (val.tensor(0).unsqueeze(0) if val is not None and len(val)
               else torch.full((1, FRAMES, BANDS), FILL))
    with torch.no_grad():
        if not torch.allclose(scripted(example), model(example), atol=1e-5):
            sys.exit("scripted model differs from the eager one")
    scripted.save(os.path.join(out, "model.pt"))
    write_labels(out, multi_label, thresholds)


def write_labels(out, multi_label, thresholds=None):
    """labels.txt, or for a multi-label model config.json with its problem type and thresholds."""
    os.makedirs(out, exist_ok=True)
    stale = os.path.join(out, "config.json" if not multi_label else "labels.txt")
    if os.path.exists(stale):  # the other kind's file would name the kind
        os.remove(stale)
    if not multi_label:
        with open(os.path.join(out, "labels.txt"), "w") as f:
            f.write("\n".join(LABELS) + "\n")
        return
    config = {"problem_type": "multi_label_classification",
              "id2label": {str(i): label for i, label in enumerate(LABELS)}}
    if thresholds:
        config["threshold"] = {label: round(float(thresholds[label]), 3) for label in LABELS}
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")


def smoke_splits(folder, multi_label=False):
    """Random tensors in the extract-features layout, to try the script without data."""
    os.makedirs(folder, exist_ok=True)
    gen = np.random.default_rng(0)
    labels = []
    for name, n in (("train", 96), ("val", 24)):
        counts = gen.integers(50, 999, n)
        frames = gen.normal(0, 0.5, (int(counts.sum()), BANDS)).astype(np.float32)
        offsets = np.concatenate([[0], np.cumsum(counts)[:-1]])
        rows = np.arange(len(labels), len(labels) + n)
        labels += list(gen.integers(0, len(LABELS), n))
        np.save(os.path.join(folder, f"{name}_frames.npy"), frames)
        np.save(os.path.join(folder, f"{name}_index.npy"),
                np.stack([rows, np.zeros(n, dtype=np.int64), offsets, counts], 1).astype(np.int64))
    targets = np.eye(len(LABELS), dtype=np.float32)[labels] if multi_label else None
    return Split(folder, "train", labels, targets_of_rows=targets), Split(folder, "val", labels, targets_of_rows=targets)


if __name__ == "__main__":
    main()
