#!/usr/bin/env bash
# Rebuilds models/instrument-family from a clean checkout: installs the sound sources,
# renders the dataset, runs the helper's own front end over it, trains the recipe's
# networks on all of it (at once, one thread each) and saves them, heard together, as the
# model.
# A multi-label model keeps the thresholds the validation by source chose: those of
# $DATA/thresholds.json when validate_by_source.sh has written one, else the committed
# model's. Deterministic for a given SEED on one machine. See training/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source training/recipe.sh
prepare_data
pids=()
for i in $(seq "$(member_count)"); do
  train_member "$i" --out "$DATA/members/$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
thresholds=()
if multi_label_model; then
  chosen="$DATA/thresholds.json"
  [ -f "$chosen" ] || chosen=models/instrument-family/config.json  # read before it is rewritten
  [ -f "$chosen" ] && thresholds=(--thresholds "$chosen")
fi
train --combine "$(member_folders "$DATA/members")" --out models/instrument-family "${thresholds[@]}"
