#!/usr/bin/python3
"""The helper's reduced precision against float32 on a rendered dataset.

Classifies every clip of a generate_dataset.py manifest twice with the built helper,
as started (bfloat16 convolutions where the processor has them) and with
COREML_HELPER_PRECISION=fp32, all requests at once, and prints how often the labels
agree, the largest difference of any label's probability, and per source the
top-1 accuracy and macro accuracy (mean of the per-family recalls) of both runs and
their difference. The clips are the training sources' own renders, so the
accuracies say nothing of unseen audio; their differences are what reduced
precision moves.

Usage: /usr/bin/python3 training/precision_check.py --manifest DATA/manifest.csv
           [--helper build/coreml-helper] [--model models/instrument-family]
"""
import argparse
import collections
import csv
import json
import os
import subprocess
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def classify_all(helper, model, paths, precision):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/")}
    if precision:
        env["COREML_HELPER_PRECISION"] = precision
    proc = subprocess.Popen([helper, model], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def send():
        for i, path in enumerate(paths):
            proc.stdin.write(json.dumps({"id": i, "type": "classify", "filePath": path}) + "\n")
        proc.stdin.close()

    sender = threading.Thread(target=send)
    sender.start()
    answers = [None] * len(paths)
    for line in proc.stdout:
        answer = json.loads(line)
        if isinstance(answer.get("id"), int) and 0 <= answer["id"] < len(paths):
            answers[answer["id"]] = answer
    sender.join()
    proc.wait()
    return answers


def accuracies(rows, answers):
    """Per source: (clips, top-1 accuracy, macro accuracy)."""
    by_source = collections.defaultdict(list)
    for row, answer in zip(rows, answers):
        by_source[row["source"]].append((row["label"], answer.get("label") if answer else None))
    result = {}
    for source, pairs in sorted(by_source.items()):
        per_label = collections.defaultdict(lambda: [0, 0])
        for want, got in pairs:
            per_label[want][0] += want == got
            per_label[want][1] += 1
        top1 = sum(want == got for want, got in pairs) / len(pairs)
        macro = sum(right / total for right, total in per_label.values()) / len(per_label)
        result[source] = (len(pairs), top1, macro)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "coreml-helper"))
    parser.add_argument("--model", default=os.path.join(ROOT, "models", "instrument-family"))
    args = parser.parse_args()
    with open(args.manifest, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    folder = os.path.dirname(os.path.abspath(args.manifest))
    paths = [os.path.join(folder, row["path"]) for row in rows]
    reduced = classify_all(os.path.abspath(args.helper), os.path.abspath(args.model), paths, None)
    exact = classify_all(os.path.abspath(args.helper), os.path.abspath(args.model), paths, "fp32")

    agree, differences = 0, []
    for a, b in zip(reduced, exact):
        if not (a and b and a.get("ok") and b.get("ok")):
            continue
        agree += a["label"] == b["label"]
        probs = {p["label"]: p["prob"] for p in b["topProbs"]}
        differences.append(max(abs(p["prob"] - probs.get(p["label"], 0.0)) for p in a["topProbs"]))
    differences.sort()
    compared = len(differences)
    print(f"{len(rows)} clips, {compared} answered both ways: labels agree on {agree} "
          f"({100.0 * agree / max(compared, 1):.2f} %); a clip's largest probability difference: "
          f"median {differences[compared // 2]:.5f}, 99th percentile {differences[compared * 99 // 100]:.5f}, "
          f"largest {differences[-1]:.4f}, above 0.01 on {sum(d > 0.01 for d in differences)} clips")
    ours, theirs = accuracies(rows, reduced), accuracies(rows, exact)
    print(f"{'source':12} {'clips':>6} {'top-1 fp32':>10} {'reduced':>8} {'macro fp32':>10} {'reduced':>8} "
          f"{'macro diff':>10}")
    for source in ours:
        clips, top1, macro = ours[source]
        _, top1_exact, macro_exact = theirs[source]
        print(f"{source:12} {clips:6} {top1_exact:10.4f} {top1:8.4f} {macro_exact:10.4f} {macro:8.4f} "
              f"{macro - macro_exact:+10.4f}")


if __name__ == "__main__":
    main()
