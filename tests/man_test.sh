#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual pages render without a single groff warning and pass mandoc's lint without a
# single message. Usage: man_test.sh MANDIR
# A missing groff or mandoc skips its check; with CI=true it fails instead.
set -u
status=0
checked=0
required() {
    if [ "${CI:-}" = true ]; then
        echo "$1 not installed, and CI needs it"
        status=1
    else
        echo "$1 not installed: its check skipped"
    fi
}
have_groff=yes have_mandoc=yes
command -v groff >/dev/null 2>&1 || { have_groff=no; required groff; }
command -v mandoc >/dev/null 2>&1 || { have_mandoc=no; required mandoc; }
for page in "$1"/*.1 "$1"/*.7; do
    [ -f "$page" ] || { echo "no manual pages in $1"; exit 1; }
    if [ $have_groff = yes ]; then
        warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
        if [ -n "$warnings" ]; then
            echo "$page: groff:"
            echo "$warnings"
            status=1
        fi
        checked=1
    fi
    if [ $have_mandoc = yes ]; then
        # -Tlint reports style notes too, and exits nonzero on warnings.
        lint=$(mandoc -Tlint "$page" 2>&1)
        rc=$?
        if [ $rc -ne 0 ] || [ -n "$lint" ]; then
            echo "$page: mandoc -Tlint (exit $rc):"
            echo "$lint"
            status=1
        fi
        checked=1
    fi
    # Every page carries the sections a reader looks for first.
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
        grep -q "^\.SH \"*$section\"*\$" "$page" || { echo "$page: no $section section"; status=1; }
    done
done
[ $status -ne 0 ] && exit $status
[ $checked = 1 ] || exit 77
exit 0
