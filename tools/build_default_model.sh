#!/bin/sh
# Rebuilds models/instrument-family from the General MIDI synthesisers alone:
# render the dataset, run the helper's own front end over it, train, export.
# Deterministic for a given SEED (rendering and training on one machine).
#   tools/build_default_model.sh            # SEED=20261216 BATCHES=... EPOCHS=...
set -eu
cd "$(dirname "$0")/.."
SEED=${SEED:-20261216}
BATCHES=${BATCHES:-0}   # 0: every batch of the 4800 planned clips
EPOCHS=${EPOCHS:-12}
BUILD=${BUILD:-build-model}
DATA=${DATA:-data/instrument-family}

cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target extract-features -j2
/usr/bin/python3 tools/generate_dataset.py --out "$DATA" --clips 4800 --batches "$BATCHES" \
    --seed "$SEED" --jobs 2
"$BUILD"/extract-features --manifest "$DATA/manifest.csv" --out "$DATA/features" --threads 2
/usr/bin/python3 tools/train.py --manifest "$DATA/manifest.csv" --features "$DATA/features" \
    --out models/instrument-family --report "$DATA/train-report.txt" --epochs "$EPOCHS" --seed "$SEED"
