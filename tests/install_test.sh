#!/usr/bin/env bash
# install_test.sh BUILD_DIR: `cmake --install` puts the binary, its manual page and its bash
# completion in place; the page renders without warnings; every long option each command's
# --help shows is in the page and is offered by the completion, and the completion offers
# nothing the command does not take. Exit 77 (skipped) without bash-completion.
set -euo pipefail
build=$1
completion_lib=/usr/share/bash-completion/bash_completion
[ -f "$completion_lib" ] || { echo "SKIPPED: bash-completion is not installed"; exit 77; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin/picsifter
page=$prefix/share/man/man1/picsifter.1
script=$prefix/share/bash-completion/completions/picsifter
for f in "$bin" "$page" "$script"; do
  [ -f "$f" ] || { echo "FAILED: not installed: $f"; exit 1; }
done
"$bin" --version | grep -q '^picsifter ' || { echo "FAILED: the installed binary does not run"; exit 1; }

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
[ -z "$warnings" ] || { echo "FAILED: the manual page has warnings:"; echo "$warnings"; exit 1; }
rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | sed 's/\x08.//g')

# The long options a command's help lists (its option lines only, not its prose).
help_options() {
  "$bin" "$1" --help | grep -E '^ +-' | awk '{print $1}' | grep -oE -- '--[a-z][a-z-]*' | sort -u
}
# What the completion offers after "picsifter COMMAND --".
completed_options() {
  bash -c '
    source "$1"; source "$2"
    COMP_WORDS=(picsifter "$3" --); COMP_CWORD=2; COMP_LINE="picsifter $3 --"; COMP_POINT=${#COMP_LINE}
    _picsifter picsifter -- "$3"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion_lib" "$script" "$1" | sort -u
}

failed=0
for command in scan file resources merge plan shard commit gallery verify; do
  grep -qE "^ +${command} " <<<"$rendered" || grep -q "picsifter ${command}" <<<"$rendered" ||
    { echo "FAILED: the page does not describe $command"; failed=1; }
  helped=$(help_options "$command")
  offered=$(completed_options "$command")
  for option in $helped; do
    grep -qe "$option" <<<"$rendered" || { echo "FAILED: $command $option is not in the page"; failed=1; }
    grep -qxe "$option" <<<"$offered" || { echo "FAILED: $command $option is not completed"; failed=1; }
  done
  for option in $offered; do
    grep -qxe "$option" <<<"$helped" || { echo "FAILED: $command does not take $option"; failed=1; }
  done
done
# The kinds: the binary names them from its table of kinds; the completion of -t and the page's
# list must name the same ones, in any order.
kinds_in() { grep -oE 'any of [a-z0-9, ]+\. The other kinds' | head -n 1 | sed -E 's/^any of //; s/\. The other kinds$//' | tr -d ' ' | tr ',' '\n' | sort; }
kinds=$("$bin" scan --help | kinds_in)
offered_kinds=$(bash -c '
  source "$1"; source "$2"
  COMP_WORDS=(picsifter scan -t ""); COMP_CWORD=3; COMP_LINE="picsifter scan -t "; COMP_POINT=${#COMP_LINE}
  _picsifter picsifter "" -t
  printf "%s\n" "${COMPREPLY[@]}"' _ "$completion_lib" "$script" 2>/dev/null | sort)
page_kinds=$(tr '\n' ' ' <<<"$rendered" | tr -s ' ' | kinds_in)
[ -n "$kinds" ] || { echo "FAILED: scan --help names no kinds for -t"; failed=1; }
[ "$kinds" = "$offered_kinds" ] ||
  { echo "FAILED: -t completes" $offered_kinds "but the program's kinds are" $kinds; failed=1; }
[ "$kinds" = "$page_kinds" ] ||
  { echo "FAILED: the page lists the kinds" $page_kinds "but the program's are" $kinds; failed=1; }
[ $failed -eq 0 ] || exit 1
echo "PASSED: installed, the page renders, and page and completion name every option and kind"
