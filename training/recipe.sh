# shellcheck shell=bash
# The default model's recipe, shared by the rebuild and the validation by source.
# Every value can be overridden from the environment.
SEED=${SEED:-20261217}
CLIPS=${CLIPS:-19200}    # planned, 1600 per family
EPOCHS=${EPOCHS:-48}
STEPS=${STEPS:-256}      # batches of 32 per epoch
CROP=${CROP:-128}        # training crop in frames (1.28 s)
WIDTHS=${WIDTHS:-32,64,96,128,192}
DEPTH=${DEPTH:-2}        # convolutions per block
MASKS=${MASKS:-0}        # SpecAugment masks: the rendered conditions already vary enough
SHIFT=${SHIFT:-4}
MIXUP=${MIXUP:-0}
# FM and physical models sound unlike recorded instruments; at full weight they pull
# the sample-based sources down.
SOURCE_WEIGHTS=${SOURCE_WEIGHTS:-opl3=0.2,stk=0.2}
# The shipped model hears networks trained apart on the recipe above; each ';'-separated
# entry gives one network's own options. The first is a one-of-N network (a softmax over
# the families) keeping a moving average of its weights and hearing crops played up to
# 35 % faster or slower; the other two are multi-label networks (a probability per
# family), which train on the mixtures and the clips without an instrument too, three
# times as many epochs, with the one-of-N network's averaging and stretch and a seed of
# their own, the second with half of its single-family crops mixed with others.
# The model gives each family a weighted geometric mean of the one-of-N network's
# probability (weight 0.15) and the multi-label networks' mean (0.85): it names single
# instruments as the one-of-N network does and says what plays, or that nothing does,
# as the multi-label ones do. Without a --multi-label entry it is a one-of-N model (the
# mean).
MEMBERS=${MEMBERS:-"--ema 0.999 --stretch 0.3;--multi-label --epochs 144 --ema 0.999 --stretch 0.3 --seed 20261221;--multi-label --epochs 144 --ema 0.999 --stretch 0.3 --mix 0.5 --seed 20261219"}
# One-shot clips of every source, the recorded piano's clips, and half the phrases of
# pianos, organs, guitars, mallets, string sections and pads played over their own
# chords (1: on; a data folder holds one plan, so a render with other values goes into
# another DATA folder).
ONE_SHOTS=${ONE_SHOTS:-1}
PIANO=${PIANO:-1}
ACCOMPANIED=${ACCOMPANIED:-1}
# Mixtures of 2-3 families (MIXTURES per batch of a source's clips) and clips in which
# no instrument plays (NONE: speech, noise), for the multi-label network. Both come from
# generators of their own: a folder rendered without them gains them.
MIXTURES=${MIXTURES:-6}
NONE=${NONE:-2000}
# Seeds of further renders of the same plan, trained on beside the first (comma-separated;
# each in $DATA/more/SEED, never scored): more notes, programs and conditions of the
# same sources. MORE_SEEDS= trains on the first render alone.
MORE_SEEDS=${MORE_SEEDS-20261219}
# Worker processes for rendering, features and the validation's folds.
JOBS=${JOBS:-2}
BUILD=${BUILD:-build-model}
DATA=${DATA:-data/instrument-family}

# Renders the dataset (skipping batches already rendered) and its front-end tensors.
prepare_data() {
  PIANO="$PIANO" bash training/install-data-sources.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DBUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$BUILD" --target extract-features -j"$JOBS"
  local extras=()
  [ "$ONE_SHOTS" = 1 ] && extras+=(--one-shots)
  [ "$PIANO" = 1 ] && extras+=(--piano)
  [ "$ACCOMPANIED" = 1 ] && extras+=(--accompanied)
  extras+=(--mixtures "$MIXTURES" --none "$NONE")
  local seed folder
  for seed in "$SEED" ${MORE_SEEDS//,/ }; do
    folder=$(render_folder "$seed")
    /usr/bin/python3 training/generate_dataset.py --out "$folder" --clips "$CLIPS" --seed "$seed" --jobs "$JOBS" \
      "${extras[@]}"
    if [ ! -f "$folder/features/all_index.npy" ] || [ "$folder/manifest.csv" -nt "$folder/features/all_index.npy" ]; then
      "$BUILD"/extract-features --manifest "$folder/manifest.csv" --out "$folder/features" --threads "$JOBS"
    fi
  done
}

# The folder of the render at seed $1: $DATA for SEED, $DATA/more/$1 for the others.
render_folder() {
  if [ "$1" = "$SEED" ]; then echo "$DATA"; else echo "$DATA/more/$1"; fi
}

# The comma-separated folders of the further renders.
more_folders() {
  local seed folders=()
  for seed in ${MORE_SEEDS//,/ }; do folders+=("$(render_folder "$seed")"); done
  (IFS=,; echo "${folders[*]}")
}

train() {
  /usr/bin/python3 training/train.py --manifest "$DATA/manifest.csv" --features "$DATA/features" \
    --epochs "$EPOCHS" --steps "$STEPS" --crop "$CROP" --widths "$WIDTHS" --depth "$DEPTH" --masks "$MASKS" \
    --shift "$SHIFT" --mixup "$MIXUP" --source-weights "$SOURCE_WEIGHTS" --seed "$SEED" \
    --more "$(more_folders)" "$@"
}

# MEMBERS split into one entry per network (an empty MEMBERS is one network).
IFS=';' read -ra MEMBER_OPTIONS <<< "$MEMBERS"
[ "${#MEMBER_OPTIONS[@]}" -gt 0 ] || MEMBER_OPTIONS=("")

# Whether the model is multi-label (a member is).
multi_label_model() { [[ "$MEMBERS" == *--multi-label* ]]; }

# How many networks the shipped model hears.
member_count() { echo "${#MEMBER_OPTIONS[@]}"; }

# train_member I ARGS...: trains member I (from 1) with its own options after ARGS.
train_member() {
  local i="$1" options
  shift
  read -ra options <<< "${MEMBER_OPTIONS[$((i - 1))]}"
  train "$@" "${options[@]}"
}

# The comma-separated folders of the members, under $1.
member_folders() {
  local i folders=()
  for i in $(seq "$(member_count)"); do folders+=("$1/$i"); done
  (IFS=,; echo "${folders[*]}")
}
