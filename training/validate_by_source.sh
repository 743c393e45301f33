#!/usr/bin/env bash
# Leave-one-source-out validation of the default model's recipe: for each sound source,
# trains each of the recipe's networks on the others, scores the clips of that one on
# their probabilities heard together as the model hears them and writes the table to
# $DATA/sources-report.md (each network's own table beside its held-out probabilities
# in $DATA/members/I). For a multi-label model it also chooses each family's threshold
# on the held-out clips ($DATA/thresholds.json), which the model saved with --final keeps.
# SOURCES=a320u,stk limits the folds. --final as first argument also trains the networks
# on every source in the same pool of jobs and saves them, heard together, as
# models/instrument-family; other arguments go to train.py.
set -euo pipefail
cd "$(dirname "$0")/.."
source training/recipe.sh
final=()
if [ "${1:-}" = --final ]; then
  final=(--final)
  shift
fi
prepare_data
member_dirs=$(member_folders "$DATA/members")
for i in $(seq "$(member_count)"); do
  member="$DATA/members/$i"
  train_member "$i" --holdout "${SOURCES:-all}" --jobs "$JOBS" --probs "$member" \
    --report "$member/sources-report.md" --out "$member" "${final[@]}" "$@"
done
train --holdout "${SOURCES:-all}" --combine "$member_dirs" --report "$DATA/sources-report.md"
if [ ${#final[@]} -gt 0 ]; then
  thresholds=()
  multi_label_model && thresholds=(--thresholds "$DATA/thresholds.json")
  train --combine "$member_dirs" --out models/instrument-family "${thresholds[@]}"
fi
