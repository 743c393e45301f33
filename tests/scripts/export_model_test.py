#!/usr/bin/python3
"""scripts/export-model.py on modules built here: a small audio transformer of the AST
shape (bench/ast_bench.py's, narrower and shallower) in the Hugging Face layout
(config.id2label, config.problem_type, input_values in, an output with .logits) for
single- and multi-label classification, a plain module with --labels, a module that
tracing cannot capture, and the sources it must refuse. The exported folders are
loaded back with torch and classified by instrument-classify.

Usage: /usr/bin/python3 tests/scripts/export_model_test.py --script scripts/export-model.py
           --cli build/instrument-classify
"""
import argparse
import importlib.util
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

import torch
from torch import nn

TEST_DIR = os.path.dirname(os.path.abspath(__file__))
ARGS = None
LABELS = ["cello", "flute", "kazoo", "oud", "tabla"]


class Config:
    """What the exporter reads of a Hugging Face PretrainedConfig."""

    def __init__(self, labels, problem_type):
        self.id2label = {i: label for i, label in enumerate(labels)}
        self.problem_type = problem_type


class Output:
    """What a Hugging Face classifier returns: its scores as .logits."""

    def __init__(self, logits):
        self.logits = logits


class Attention(nn.Module):
    def __init__(self, dim, heads):
        super().__init__()
        self.heads = heads
        self.scale = (dim // heads) ** -0.5
        self.qkv = nn.Linear(dim, dim * 3)
        self.proj = nn.Linear(dim, dim)

    def forward(self, x):
        b, n, c = x.shape
        qkv = self.qkv(x).reshape(b, n, 3, self.heads, c // self.heads).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        attention = ((q @ k.transpose(-2, -1)) * self.scale).softmax(dim=-1)
        return self.proj((attention @ v).transpose(1, 2).reshape(b, n, c))


class Block(nn.Module):
    def __init__(self, dim, heads, hidden):
        super().__init__()
        self.norm1 = nn.LayerNorm(dim, eps=1e-6)
        self.attention = Attention(dim, heads)
        self.norm2 = nn.LayerNorm(dim, eps=1e-6)
        self.mlp = nn.Sequential(nn.Linear(dim, hidden), nn.GELU(), nn.Linear(hidden, dim))

    def forward(self, x):
        x = x + self.attention(self.norm1(x))
        return x + self.mlp(self.norm2(x))


class TinyAst(nn.Module):
    """The AST shape: [1,1024,128] as frequency x time, 16x16 patches with stride 10,
    class and distillation tokens, position embedding, pre-norm encoder layers, the
    mean of the two tokens into a linear head."""

    def __init__(self, labels, problem_type=None, hugging_face=True, dim=32, depth=2, heads=4):
        super().__init__()
        self.hugging_face = hugging_face
        if hugging_face:
            self.config = Config(labels, problem_type)
        self.patch_embed = nn.Conv2d(1, dim, kernel_size=16, stride=10)
        patches = ((128 - 16) // 10 + 1) * ((1024 - 16) // 10 + 1)
        self.cls_token = nn.Parameter(torch.randn(1, 1, dim) * 0.02)
        self.dist_token = nn.Parameter(torch.randn(1, 1, dim) * 0.02)
        self.pos_embed = nn.Parameter(torch.randn(1, patches + 2, dim) * 0.02)
        self.blocks = nn.ModuleList([Block(dim, heads, dim * 4) for _ in range(depth)])
        self.norm = nn.LayerNorm(dim, eps=1e-6)
        self.head = nn.Linear(dim, len(labels))

    def forward(self, input_values):
        x = input_values.unsqueeze(1).transpose(2, 3)
        x = self.patch_embed(x).flatten(2).transpose(1, 2)
        b = x.shape[0]
        x = torch.cat([self.cls_token.expand(b, -1, -1), self.dist_token.expand(b, -1, -1), x], dim=1)
        x = x + self.pos_embed
        for block in self.blocks:
            x = block(x)
        x = self.norm(x)
        logits = self.head((x[:, 0] + x[:, 1]) / 2) * 4
        return Output(logits) if self.hugging_face else logits


class Moody(nn.Module):
    """Answers by a branch on its input, which a trace freezes to one side."""

    def __init__(self):
        super().__init__()
        self.head = nn.Linear(128, 2)

    def forward(self, x):
        if float(x.mean()) > -1.0:
            return self.head(x.mean(dim=1))
        return -self.head(x.mean(dim=1))


def make(kind, **options):
    """A seeded module of `kind`, as a --module factory builds it."""
    torch.manual_seed(7)
    if kind == "moody":
        return Moody().eval()
    return TinyAst(LABELS, **options).eval()


def write_wav(path, seconds=3.0, rate=16000, frequency=440.0):
    frames = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * frequency * n / rate)))
                      for n in range(int(seconds * rate)))
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(frames)


class ExportModel(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.dir = self.temp.name
        self.wav = os.path.join(self.dir, "tone.wav")
        write_wav(self.wav)

    def tearDown(self):
        self.temp.cleanup()

    def factory(self, name, call):
        """A FILE.py:FUNCTION for --module that returns make(...) of this test."""
        path = os.path.join(self.dir, f"{name}.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"import sys\nsys.path.insert(0, {TEST_DIR!r})\nimport export_model_test as t\n"
                    f"def model():\n    return t.{call}\n")
        return f"{path}:model"

    def export(self, *args):
        return subprocess.run([sys.executable, ARGS.script, *args], capture_output=True, text=True, timeout=300)

    def classify(self, model_dir):
        run = subprocess.run([ARGS.cli, "--model", model_dir, "--json", self.wav], capture_output=True, text=True,
                             timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def check_folder(self, out, original, labels, problem):
        """The folder holds what the helper loads, and it gives the original's scores."""
        self.assertEqual(sorted(os.listdir(out)), ["config.json", "model.pt"])
        with open(os.path.join(out, "config.json"), encoding="utf-8") as f:
            config = json.load(f)
        self.assertEqual(config["id2label"], {str(i): label for i, label in enumerate(labels)})
        self.assertEqual(config["problem_type"], problem)
        exported = torch.jit.load(os.path.join(out, "model.pt"))
        torch.manual_seed(3)
        x = torch.randn(1, 1024, 128) * 0.5
        with torch.inference_mode():
            expected = original(x)
            expected = expected.logits if hasattr(expected, "logits") else expected
            got = exported(x)
        self.assertEqual(tuple(got.shape), tuple(expected.shape))
        self.assertLess(float((got - expected).abs().max()), 1e-5)
        return got

    def test_hugging_face_layout_single_and_multi_label(self):
        for problem in ["single_label_classification", "multi_label_classification"]:
            with self.subTest(problem=problem):
                out = os.path.join(self.dir, problem)
                run = self.export("--module", self.factory(problem, f"make('ast', problem_type={problem!r})"), out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertRegex(run.stdout, r"max difference [0-9.e+-]+ over 4 feature tensors")
                scores = self.check_folder(out, make("ast", problem_type=problem), LABELS, problem)
                # The helper ranks the labels as the scores do.
                answer = self.classify(out)
                self.assertTrue(answer["ok"])
                self.assertEqual(sorted(p["label"] for p in answer["topProbs"]), LABELS)
                self.assertIn(answer["label"], LABELS)
                self.assertEqual(scores.shape[-1], len(LABELS))

    def test_a_saved_module_with_labels_from_a_file(self):
        source = os.path.join(self.dir, "plain.pt")
        with torch.no_grad():
            torch.jit.save(torch.jit.trace(make("ast", hugging_face=False), torch.zeros(1, 1024, 128)), source)
        labels_file = os.path.join(self.dir, "labels.txt")
        with open(labels_file, "w", encoding="utf-8") as f:
            f.write("\n".join(LABELS) + "\n")
        out = os.path.join(self.dir, "plain")
        os.makedirs(out)
        with open(os.path.join(out, "labels.txt"), "w", encoding="utf-8") as f:
            f.write("stale\n")  # read before config.json: it must go
        run = self.export(source, out, "--labels", labels_file)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.check_folder(out, make("ast", hugging_face=False), LABELS, "single_label_classification")
        self.assertIn(self.classify(out)["label"], LABELS)

    def test_an_export_that_differs_is_refused_and_leaves_nothing(self):
        out = os.path.join(self.dir, "moody")
        run = self.export("--module", self.factory("moody", "make('moody')"), out, "--labels", "yes,no")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("the exported model differs from the original by", run.stderr)
        self.assertIn("try --script", run.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertEqual([name for name in os.listdir(self.dir) if name.startswith(".export-")], [])

    def test_sources_it_cannot_use(self):
        folder = os.path.join(self.dir, "hf-folder")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"model_type": "audio-spectrogram-transformer"}, f)
        cases = [
            ("a module without labels", ["--module", self.factory("nolabels", "make('ast', hugging_face=False)")],
             "name its outputs with --labels"),
            ("too few labels", ["--module", self.factory("few", "make('ast', hugging_face=False)"), "--labels", "a,b"],
             "gives 5 scores but 2 labels are named"),
            ("a label twice", ["--module", self.factory("twice", "make('ast', hugging_face=False)"),
                               "--labels", "a,b,a,c,d"], "a label is given twice"),
            ("no such factory", ["--module", os.path.join(self.dir, "none.py") + ":model"], "no file"),
        ]
        if importlib.util.find_spec("transformers") is None:
            cases.append(("a Hugging Face folder without transformers", [folder], "pip install transformers"))
        for name, args, message in cases:
            with self.subTest(name):
                out = os.path.join(self.dir, "out-" + name.replace(" ", "-"))
                run = self.export(*(args[:1] + ([out] if args[0] != "--module" else [args[1], out]) +
                                    args[1 if args[0] != "--module" else 2:]))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--cli", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
