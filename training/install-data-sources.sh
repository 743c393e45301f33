#!/usr/bin/env bash
# Installs the Debian packages the default model's training data comes from: the
# renderers and every sound source the dataset uses. No other package's audio,
# sound fonts or samples go into training. Idempotent.
set -euo pipefail

packages=(
  fluidsynth timidity stk python3-numpy python3-torch python3-torchaudio
  fluid-soundfont-gm fluidr3mono-gm-soundfont timgm6mb-soundfont freepats
  denemo-data csound-soundfont opl3-soundfont calf-plugins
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
