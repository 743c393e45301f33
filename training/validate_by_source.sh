#!/usr/bin/env bash
# Leave-one-source-out validation of the default model's recipe: for each sound source,
# trains on the others and scores the clips of that one. Writes the table to
# $DATA/sources-report.md. SOURCES=a320u,stk limits the folds; extra arguments go to
# train.py (--final --out models/instrument-family also trains the shipped model in the
# same pool of jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
source training/recipe.sh
prepare_data
train --holdout "${SOURCES:-all}" --jobs 2 --report "$DATA/sources-report.md" "$@"
