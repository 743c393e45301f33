#!/usr/bin/env bash
# Writes the manual page of PROGRAM from its own --help with help2man, adding the
# sections of INCLUDE (help2man's include format):
#   scripts/make-man.sh PROGRAM INCLUDE OUT.1
# The version comes from the first line of PROGRAM --version ("name 1.0.0").
set -euo pipefail
program="$1" include="$2" out="$3"
version="$("$program" --version | head -n 1)"
mkdir -p "$(dirname "$out")"
help2man --no-info --section=1 --version-string="${version##* }" --include="$include" \
  --output="$out" "$program"
