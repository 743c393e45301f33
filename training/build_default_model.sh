#!/bin/sh
# Rebuilds models/instrument-family from the General MIDI synthesisers alone:
# render the dataset, run the helper's own front end over it, train, export.
# Deterministic for a given SEED (rendering and training on one machine).
#   training/build_default_model.sh            # SEED=20261216 BATCHES=... EPOCHS=...
set -eu
cd "$(dirname "$0")/.."
SEED=${SEED:-20261216}
CLIPS=${CLIPS:-9600}    # planned; sources without a program drop a few (9578 rendered)
BATCHES=${BATCHES:-0}   # 0: all batches of 40 clips; N: only the first N (a balanced subset)
EPOCHS=${EPOCHS:-35}
EPOCHS_ALL=${EPOCHS_ALL:-10}
WIDTHS=${WIDTHS:-32,64,96,128,192}
BUILD=${BUILD:-build-model}
DATA=${DATA:-data/instrument-family}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target extract-features -j2
/usr/bin/python3 training/generate_dataset.py --out "$DATA" --clips "$CLIPS" --batches "$BATCHES" \
    --seed "$SEED" --jobs 2
"$BUILD"/extract-features --manifest "$DATA/manifest.csv" --out "$DATA/features" --threads 2
# Stage 1: train split only; the validation report comes from this model.
/usr/bin/python3 training/train.py --manifest "$DATA/manifest.csv" --features "$DATA/features" \
    --out "$DATA/cnn-train-split" --report "$DATA/train-report.txt" --epochs "$EPOCHS" \
    --widths "$WIDTHS" --seed "$SEED"
# Stage 2: continue on train + validation data (nothing held out).
/usr/bin/python3 training/train.py --manifest "$DATA/manifest.csv" --features "$DATA/features" \
    --init "$DATA/cnn-train-split/model.pt" --all --epochs "$EPOCHS_ALL" --lr 1.5e-3 \
    --widths "$WIDTHS" --out models/instrument-family --report "" --seed "$((SEED + 1))"
