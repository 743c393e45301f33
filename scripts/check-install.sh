#!/usr/bin/env bash
# Installs BUILD_DIR into a fresh temporary prefix and checks the install from there:
# --version names the installed model, one bundled example is classified with it, the
# manual pages format, they and README.md state the exit statuses as --help does, and
# the completions load and complete (bash through bash-completion; zsh's parse):
#   scripts/check-install.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
cd "$prefix"  # nothing of the source tree is reachable from here by accident
tool="$prefix/bin/instrument-classify"
[ -x "$prefix/bin/coreml-helper" ] || fail "coreml-helper not installed"

version="$("$tool" --version)"
grep -qx "model: instrument-family ($prefix/share/coreml-helper/models/instrument-family, installed)" \
  <<<"$version" || fail "--version does not name the installed model: $version"
row="$("$tool" --csv "$root/examples/violin-phrase.flac" | tail -n 1)"
[[ "$row" == *",strings,"* ]] || fail "the installed tool did not classify the example: $row"

for page in instrument-classify coreml-helper; do
  man_file="$prefix/share/man/man1/$page.1"
  [ -s "$man_file" ] || fail "no manual page $man_file"
  text="$(MANWIDTH=200 man -l "$man_file" 2>/dev/null)" || fail "$man_file does not format"
  grep -q "^NAME" <<<"$text" || fail "$man_file has no NAME section"
done
# The manual and the README state the exit statuses of --help, word for word.
help_status="$("$tool" --help | sed -n '/^Exit status:/,$p' | tail -n +2 | tr -s ' \n' ' ')"
man_text="$(MANWIDTH=1000 man -l "$prefix/share/man/man1/instrument-classify.1" 2>/dev/null | tr -s ' \n' ' ')"
readme_text="$(tr -s ' \n' ' ' <"$root/README.md")"
for status in 0 1 2 3; do
  line="$(grep -o " $status [^0-9]*" <<<"$help_status" | head -n 1 | sed 's/ *$//')"
  [ -n "$line" ] || fail "--help gives no exit status $status"
  grep -qF -- "$line" <<<"$man_text" || fail "the manual page lacks the exit status line '$line'"
  grep -qF -- "$line" <<<"$readme_text" || fail "README.md lacks the exit status line '$line'"
done

bash_dir="$prefix/share/bash-completion/completions"
zsh_dir="$prefix/share/zsh/site-functions"
for program in instrument-classify coreml-helper; do
  bash -n "$bash_dir/$program" || fail "bash completion of $program does not parse"
  [ -s "$zsh_dir/_$program" ] || fail "no zsh completion of $program"
  if command -v zsh >/dev/null; then zsh -n "$zsh_dir/_$program" || fail "zsh completion of $program does not parse"; fi
done
if [ -f /usr/share/bash-completion/bash_completion ]; then
  completed="$(PATH="$prefix/bin:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1/instrument-classify"
    COMP_WORDS=(instrument-classify --pl); COMP_CWORD=1; COMP_LINE="instrument-classify --pl"; COMP_POINT=${#COMP_LINE}
    _instrument_classify instrument-classify --pl instrument-classify
    echo "${COMPREPLY[*]}"' _ "$bash_dir")"
  [ "$completed" = "--plot" ] || fail "bash completes '--pl' as '$completed', not '--plot'"
fi
echo "check-install: the install into a temporary prefix works"
