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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(TEST_DIR)), "bench"))
from ast_model import AstBase, initialise  # noqa: E402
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


class TinyAst(AstBase):
    """A small AST-shaped classifier (bench/ast_model.py) in the Hugging Face layout: a
    config with id2label and problem_type, called with input_values, its scores as
    .logits; `hugging_face=False` gives the plain module."""

    def __init__(self, labels, problem_type=None, hugging_face=True, dim=32, depth=2, heads=4):
        super().__init__(dim=dim, depth=depth, heads=heads, hidden=dim * 4, classes=len(labels))
        initialise(self)
        self.hugging_face = hugging_face
        if hugging_face:
            self.config = Config(labels, problem_type)

    def forward(self, input_values):
        logits = super().forward(input_values) * 4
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
