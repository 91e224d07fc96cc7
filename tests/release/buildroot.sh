#!/bin/bash
# SPDX-License-Identifier: MIT
# Usage: tests/release/buildroot.sh TARBALL
#
# Buildroot itself builds the check-mem package from the external tree
# (packaging/buildroot) and the release tarball, offline: the tarball is
# put where Buildroot downloads to, and checked there against the hash
# the recipe pins. The output tree, its host tools and the toolchain come
# from the set-up (script/lib/buildroot.sh); without a Buildroot snapshot
# this is skipped. The target tree must then hold what the package
# installed, the daemon, the tool and S95check_mem, and nothing more.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 TARBALL" >&2; exit 2; }
tarball=$(realpath "$1")
cd "$(dirname "$0")/../.."
. script/lib/buildroot.sh

if ! [ -e "$br_output/.prepared" ]; then
    echo "   SKIPPED  Buildroot: no snapshot was prepared (script/bootstrap, ../shared/buildroot)"
    exit 0
fi
mkdir -p "$br_dl/check-mem"
cp "$tarball" "$br_dl/check-mem/"
log=$br_output/check-mem.log
br_make check-mem-dirclean >"$log" 2>&1
if ! br_make check-mem >>"$log" 2>&1; then
    echo "   FAIL  Buildroot did not build the package:"
    tail -n 30 "$log" | sed 's/^/      /'
    exit 1
fi
target=$br_output/target
installed=$(sed -n 's/^check-mem,\.\///p' "$br_output"/build/check-mem-*/.files-list.txt | sort | tr '\n' ' ')
failed=0
[ "$installed" = "etc/init.d/S95check_mem usr/bin/check_mem_request usr/sbin/check_mem " ] || {
    echo "   FAIL  the package installed $installed"
    failed=1
}
for f in usr/sbin/check_mem usr/bin/check_mem_request etc/init.d/S95check_mem; do
    [ -x "$target/$f" ] || { echo "   FAIL  the target tree has no executable /$f"; failed=1; }
done
[ -e "$target/etc/init.d/check_mem" ] && { echo "   FAIL  /etc/init.d/check_mem, which BusyBox init never runs"; failed=1; }
[ $failed -eq 0 ] || exit 1
echo "   ok    Buildroot built check-mem offline from the external tree and the tarball: /$(echo $installed | sed 's| | /|g')"
