#!/bin/sh
# Rebuilds models/instrument-family from the General MIDI synthesisers alone:
# render the dataset, run the helper's own front end over it, train, export.
# Deterministic for a given SEED (rendering and training on one machine).
#   tools/build_default_model.sh            # SEED=20261216 BATCHES=... EPOCHS=...
set -eu
cd "$(dirname "$0")/.."
SEED=${SEED:-20261216}
BATCHES=${BATCHES:-36}  # the first 36 batches of 40 clips (1437 clips); 0: all 4800 planned
EPOCHS=${EPOCHS:-12}
BUILD=${BUILD:-build-model}
DATA=${DATA:-data/instrument-family}

cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target extract-features -j2
/usr/bin/python3 tools/generate_dataset.py --out "$DATA" --clips 4800 --batches "$BATCHES" \
    --seed "$SEED" --jobs 2
"$BUILD"/extract-features --manifest "$DATA/manifest.csv" --out "$DATA/features" --threads 2
# Stage 1: train split only; the validation report comes from this model.
/usr/bin/python3 tools/train.py --manifest "$DATA/manifest.csv" --features "$DATA/features" \
    --out "$DATA/cnn-train-split" --report "$DATA/train-report.txt" --epochs "$EPOCHS" --seed "$SEED"
# Stage 2: continue on train + validation data (nothing held out), 5 more epochs.
/usr/bin/python3 tools/train.py --manifest "$DATA/manifest.csv" --features "$DATA/features" \
    --init "$DATA/cnn-train-split/model.pt" --all --epochs 5 --lr 1.5e-3 \
    --out models/instrument-family --report "" --seed "$((SEED + 1))"
