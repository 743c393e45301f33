#!/usr/bin/env bash
# Rebuilds models/instrument-family from a clean checkout: installs the sound sources,
# renders the dataset, runs the helper's own front end over it and trains on all of it.
# Deterministic for a given SEED on one machine. See training/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source training/recipe.sh
prepare_data
train --out models/instrument-family
