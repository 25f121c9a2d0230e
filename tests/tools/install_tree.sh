#!/usr/bin/env bash
# A host install gives the reader with its manual page and bash completion,
# and nothing of the tests.
#
#   install_tree.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/mcat-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
fail() {
    echo "install_tree: $*" >&2
    exit 1
}
[ -x "$prefix/bin/morvex-cat" ] || fail "no bin/morvex-cat"
[ -f "$prefix/share/man/man1/morvex-cat.1" ] || fail "no manual page"
grep -q '^\.TH MORVEX-CAT 1' "$prefix/share/man/man1/morvex-cat.1" || fail "the manual page has no title"
completion=$prefix/share/bash-completion/completions/morvex-cat
[ -f "$completion" ] || fail "no bash completion"
bash -c ". '$completion'; complete -p morvex-cat" > /dev/null || fail "the completion does not load"
bash -c ". '$completion'; COMP_WORDS=(morvex-cat -b); COMP_CWORD=2; COMP_WORDS+=(ra); _morvex_cat; [ \"\${COMPREPLY[*]}\" = radio ]" ||
    fail "the completion does not complete a stream"
extra=$(find "$prefix" -type f | grep -v -e /bin/morvex-cat -e /man1/morvex-cat.1 -e /completions/morvex-cat || true)
[ -z "$extra" ] || fail "installs more: $extra"
echo "install_tree: morvex-cat, its manual page and completion"
