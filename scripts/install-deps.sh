#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the
# training scripts need. Idempotent; prints nothing when everything is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libtorch-dev libdnnl-dev nlohmann-json3-dev libjemalloc-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  help2man bash-completion zsh
  python3 python3-numpy python3-torch python3-torchaudio python3-distributed python3-onnx
  libopenblas0-pthread libopenblas0-openmp
  fluidsynth timidity freepats fluid-soundfont-gm timgm6mb-soundfont fluidr3mono-gm-soundfont
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
