#!/bin/sh
# Runs the simulator tests once more as an ordinary user (the log user's
# ids, no groups), where the simulator keeps modes writable for that user
# instead of setting the device's owners. Exit 77 (skipped) unless started as
# root with setpriv at hand and the test binary reachable by that user.
#   run_as_user.sh TEST_BINARY [EMULATOR WORDS...]
bin=$1
shift
[ "$(id -u)" = 0 ] || exit 77
command -v setpriv >/dev/null 2>&1 || exit 77
as_user="setpriv --reuid 1007 --regid 1007 --clear-groups"
$as_user test -x "$bin" 2>/dev/null || exit 77
cd /tmp || exit 1
exec $as_user "$@" "$bin"
