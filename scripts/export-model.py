#!/usr/bin/python3
"""Turns a PyTorch audio classifier into a model folder for coreml-helper and
instrument-classify: model.pt (TorchScript) and config.json with id2label and
problem_type.

The classifier takes the helper's feature tensor, float32 [1, 1024, 128]: 1024
frames of 10 ms by 128 log-mel bands with the AST normalisation, what Hugging Face's
audio-spectrogram-transformer classifiers take as input_values. It may be

  a Hugging Face model folder (config.json and weights, e.g. a fine-tuned
      ASTForAudioClassification), loaded through transformers when it is installed;
  --module FILE.py:FUNCTION, a function returning a torch.nn.Module (an eager
      module of your own, or a Hugging Face one you build or load yourself);
  a file saved with torch.jit.save, or with torch.save(module) (its class importable).

A module with a Hugging Face config (config.id2label, config.problem_type) gets its
labels and problem type from it, and is called with input_values=, its output's
.logits being the scores; any other module returns the scores [1, L] or [L] itself,
and --labels names them. The exported model returns the scores unchanged, and
config.json keeps the problem type, which tells the helper how to read them: a
single-label model's scores that are not probabilities become them through a softmax,
a multi-label model's each through a sigmoid (an independent probability per label).

It is traced (or scripted, --script), saved, loaded back, and checked against the
original on a few feature tensors before the folder is written; the largest
difference is printed, and a difference above --tolerance is an error that leaves
nothing behind.

Usage:
  /usr/bin/python3 scripts/export-model.py SOURCE OUT_DIR [--labels LIST] [--script]
  /usr/bin/python3 scripts/export-model.py --module FILE.py:FUNCTION OUT_DIR [...]

LIST is a file with one label per line, or labels separated by commas. Exit status: 0
exported and checked, 1 the export differs from the original or cannot be made, 2 a
usage error or a source that cannot be loaded.
"""
import argparse
import importlib.util
import json
import os
import shutil
import sys
import tempfile

PROGRAM = "export-model.py"
INPUT_SHAPE = (1, 1024, 128)
PROBLEM_TYPES = ("single_label_classification", "multi_label_classification")
TRANSFORMERS_MISSING = (
    "loading a Hugging Face model folder needs the transformers package, which Debian does not "
    "package. Install it in a virtual environment that sees Debian's torch (the venv module is\n"
    "Debian's python3-venv package):\n"
    "  /usr/bin/python3 -m venv --system-site-packages ~/hf-env && ~/hf-env/bin/pip install transformers\n"
    "(should pip's newest transformers want a newer torch than Debian's 1.13, ask for an older\n"
    "release: ~/hf-env/bin/pip install 'transformers<4.40'), then run this script with that Python:\n"
    "  ~/hf-env/bin/python scripts/export-model.py MODEL_FOLDER OUT_DIR\n"
    "(or load the model yourself in a function and pass it with --module FILE.py:FUNCTION)")


class UsageProblem(Exception):
    """A source or an option that cannot be used (exit status 2)."""


class ExportProblem(Exception):
    """An export that cannot be made or does not match its original (exit status 1)."""


def load_hugging_face(folder):
    if importlib.util.find_spec("transformers") is None:
        raise UsageProblem(TRANSFORMERS_MISSING)
    import transformers

    try:
        return transformers.AutoModelForAudioClassification.from_pretrained(folder, torchscript=True)
    except Exception as error:  # transformers raises many kinds
        raise UsageProblem(f"cannot load the Hugging Face model in {folder}: {error}") from error


def load_from_module(factory):
    path, _, function = factory.rpartition(":")
    if not path or not function:
        raise UsageProblem(f"--module needs FILE.py:FUNCTION, got '{factory}'")
    if not os.path.isfile(path):
        raise UsageProblem(f"--module: no file {path}")
    module_spec = importlib.util.spec_from_file_location("export_source", path)
    source = importlib.util.module_from_spec(module_spec)
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    module_spec.loader.exec_module(source)
    if not hasattr(source, function):
        raise UsageProblem(f"--module: {path} has no function {function}")
    return getattr(source, function)()


def load_saved(path):
    import torch

    try:
        return torch.jit.load(path, map_location="cpu")
    except RuntimeError:
        pass
    try:
        return torch.load(path, map_location="cpu")
    except Exception as error:
        raise UsageProblem(f"cannot load {path} with torch.jit.load or torch.load: {error}") from error


def load_source(args):
    import torch

    if args.module:
        model = load_from_module(args.module)
    elif os.path.isdir(args.source):
        if not os.path.isfile(os.path.join(args.source, "config.json")):
            raise UsageProblem(f"{args.source} has no config.json: not a Hugging Face model folder")
        model = load_hugging_face(args.source)
    elif os.path.isfile(args.source):
        model = load_saved(args.source)
    else:
        raise UsageProblem(f"no model at {args.source}")
    if not isinstance(model, torch.nn.Module):
        raise UsageProblem(f"the source is a {type(model).__name__}, not a torch.nn.Module")
    return model.eval()


def read_labels(text):
    if os.path.isfile(text):
        with open(text, encoding="utf-8") as f:
            labels = [line.rstrip("\r\n") for line in f]
        while labels and not labels[-1]:
            labels.pop()
    else:
        labels = [label.strip() for label in text.split(",")]
    if not labels or any(not label for label in labels):
        raise UsageProblem(f"--labels: no label may be empty ({text})")
    return labels


def labels_and_problem(model, args):
    """The labels in output order and the problem type: the options, else the model's config."""
    config = getattr(model, "config", None)
    labels = read_labels(args.labels) if args.labels else None
    if labels is None and config is not None and getattr(config, "id2label", None):
        id2label = {int(key): value for key, value in config.id2label.items()}
        if sorted(id2label) != list(range(len(id2label))):
            raise UsageProblem("the model's id2label is not numbered 0 to N-1")
        labels = [id2label[i] for i in range(len(id2label))]
    if labels is None:
        raise UsageProblem("the model has no config.id2label: name its outputs with --labels")
    if len(set(labels)) != len(labels):
        raise UsageProblem("a label is given twice")
    problem = args.problem_type or getattr(config, "problem_type", None) or PROBLEM_TYPES[0]
    if problem not in PROBLEM_TYPES:
        raise UsageProblem(f"problem type {problem} is not one of {', '.join(PROBLEM_TYPES)}")
    return labels, problem


def scores_module(model):
    """The model called as the helper calls it: a [1, 1024, 128] tensor in, its scores out
    (a Hugging Face output's .logits, a tuple's first element)."""
    import torch

    hugging_face = getattr(model, "config", None) is not None

    class Scores(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.model = model

        def forward(self, x):
            output = self.model(input_values=x) if hugging_face else self.model(x)
            if hasattr(output, "logits"):
                return output.logits
            if isinstance(output, (tuple, list)):
                return output[0]
            return output

    return Scores().eval()


def check_tensors():
    """Feature tensors the export is checked on: silence, a smooth spectrum, noise at the
    AST normalisation's spread, fixed by their seed."""
    import torch

    generator = torch.Generator().manual_seed(42)
    frames = torch.linspace(0, 1, INPUT_SHAPE[1]).reshape(1, -1, 1)
    bands = torch.linspace(0, 1, INPUT_SHAPE[2]).reshape(1, 1, -1)
    return [
        torch.full(INPUT_SHAPE, -1.28),  # about what silence becomes (features/FeatureRecipe.h)
        torch.sin(12 * frames) * torch.cos(7 * bands) * 0.5,
        torch.randn(INPUT_SHAPE, generator=generator) * 0.5,
        torch.randn(INPUT_SHAPE, generator=generator) * 0.5 + 0.3,
    ]


def largest_difference(original, exported, tensors):
    import torch

    largest, where = 0.0, 0
    with torch.inference_mode():
        for index, tensor in enumerate(tensors):
            expected = original(tensor)
            got = exported(tensor)
            if tuple(got.shape) != tuple(expected.shape):
                raise ExportProblem(f"the exported model returns shape {tuple(got.shape)}, "
                                    f"the original {tuple(expected.shape)}")
            difference = float((got - expected).abs().max())
            if difference != difference or difference > largest:  # NaN counts as the largest
                largest, where = difference, index
                if difference != difference:
                    break
    return largest, where


def export(args):
    import torch

    model = load_source(args)
    labels, problem = labels_and_problem(model, args)
    wrapped = scores_module(model)
    tensors = check_tensors()
    with torch.inference_mode():
        try:
            scores = wrapped(tensors[0])
            if not isinstance(scores, torch.Tensor) or scores.dim() not in (1, 2) or (
                    scores.dim() == 2 and scores.shape[0] != 1):
                raise ExportProblem("the model's scores are not a [1, L] or [L] tensor")
            count = scores.numel()
        except ExportProblem:
            raise
        except Exception as error:
            raise ExportProblem(f"the model does not take a float32 {list(INPUT_SHAPE)} tensor: {error}") from error
    if count != len(labels):
        raise UsageProblem(f"the model gives {count} scores but {len(labels)} labels are named")

    try:
        if args.script:
            exported = torch.jit.script(wrapped)
        else:
            with torch.no_grad():
                exported = torch.jit.trace(wrapped, (tensors[0],), check_trace=False, strict=False)
    except Exception as error:
        how = "scripting" if args.script else "tracing"
        raise ExportProblem(f"{how} the model failed: {error}") from error

    staging = tempfile.mkdtemp(prefix=".export-", dir=os.path.dirname(os.path.abspath(args.out_dir)) or ".")
    try:
        model_path = os.path.join(staging, "model.pt")
        torch.jit.save(exported, model_path)
        with open(os.path.join(staging, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"id2label": {str(i): label for i, label in enumerate(labels)}, "problem_type": problem},
                      f, indent=2, ensure_ascii=False)
            f.write("\n")
        # What the helper will load, against the original module.
        difference, where = largest_difference(wrapped, torch.jit.load(model_path, map_location="cpu"), tensors)
        print(f"{PROGRAM}: max difference {difference:.3g} over {len(tensors)} feature tensors "
              f"(tolerance {args.tolerance:g})")
        if not difference <= args.tolerance:
            hint = "" if args.script else "; tracing keeps one path of code that depends on the input: try --script"
            raise ExportProblem(f"the exported model differs from the original by {difference:.3g} on feature "
                                f"tensor {where}{hint}")
        os.makedirs(args.out_dir, exist_ok=True)
        for name in ("model.pt", "config.json"):
            os.replace(os.path.join(staging, name), os.path.join(args.out_dir, name))
        # labels.txt would be read before config.json.
        stale = os.path.join(args.out_dir, "labels.txt")
        if os.path.exists(stale):
            os.remove(stale)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    print(f"{PROGRAM}: wrote {args.out_dir}/model.pt and config.json: {len(labels)} labels, {problem}")


def main():
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", nargs="?", help="a Hugging Face model folder, or a saved module")
    parser.add_argument("out_dir", help="the model folder to write")
    parser.add_argument("--module", metavar="FILE.py:FUNCTION", help="a function returning the module")
    parser.add_argument("--labels", metavar="LIST", help="the outputs' labels: a file, one per line, or a,b,c")
    parser.add_argument("--problem-type", choices=PROBLEM_TYPES, help="default: the model config's, else single")
    parser.add_argument("--script", action="store_true", help="torch.jit.script instead of tracing")
    parser.add_argument("--tolerance", type=float, default=1e-4, help="largest difference allowed (1e-4)")
    args = parser.parse_args()
    if (args.source is None) == (args.module is None):
        parser.error("give SOURCE or --module FILE.py:FUNCTION, not both")
    if args.source and os.path.isdir(args.source) and os.path.isdir(args.out_dir) and os.path.samefile(
            args.source, args.out_dir):
        parser.error("OUT_DIR is the source folder")
    try:
        export(args)
    except UsageProblem as problem:
        print(f"{PROGRAM}: {problem}", file=sys.stderr)
        return 2
    except ExportProblem as problem:
        print(f"{PROGRAM}: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
