#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build tree (MODE install) or builds the Debian package, checks it with lintian
# and unpacks it (MODE package) into SCRATCH, then runs the installed programs from there.
# Usage: install_test.sh install|package CMAKE-OR-CPACK BUILD-DIR SCRATCH SOURCE-DIR HARDENED
# HARDENED is ON when the binaries are built hardened, and then the package's must be.
# With CI=true, tools that are optional elsewhere (lintian) are required.
set -eu
mode=$1 tool=$2 build=$3 scratch=$4 source=$5 hardened=$6

fail() {
    echo "FAIL: $*"
    exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"

case $mode in
install)
    "$tool" --install "$build" --prefix "$scratch/root" >"$scratch/install.log" ||
        { cat "$scratch/install.log"; fail "cmake --install"; }
    root=$scratch/root
    ;;
package)
    command -v dpkg-deb >/dev/null 2>&1 || { echo "dpkg-deb not installed: skipped"; exit 77; }
    "$tool" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" \
        >"$scratch/cpack.log" 2>&1 ||
        { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
    set -- "$scratch"/out/*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb in $scratch/out, found: $*"
    deb=$1
    info=$(dpkg-deb --info "$deb")
    echo "$info"
    for field in Package Version Architecture Maintainer Section Depends Description; do
        echo "$info" | grep -q "^ $field: ." || fail "package has no $field field"
    done
    echo "$info" | grep -q "^ Package: trazolin$" || fail "package is not named trazolin"
    echo "$info" | grep -q "^ Depends:.*libc6" || fail "package does not depend on libc6"
    version=$(echo "$info" | sed -n 's/^ Version: //p')

    if command -v lintian >/dev/null 2>&1; then
        # Info tags are shown; errors and warnings fail. Lintian's hardening tags are only
        # info, so a hardened build must show none of them.
        set +e
        lintian --display-info --fail-on error,warning "$deb" >"$scratch/lintian.out" 2>&1
        rc=$?
        set -e
        grep -v '^running with root privileges' "$scratch/lintian.out" || true
        [ $rc -eq 0 ] || fail "lintian exited $rc"
        if [ "$hardened" = ON ] && grep -q ' hardening-' "$scratch/lintian.out"; then
            fail "lintian finds the hardened build's binaries unhardened"
        fi
        echo "lintian: no errors, no warnings"
    elif [ "${CI:-}" = true ]; then
        fail "lintian not installed, and CI needs it"
    else
        echo "lintian not installed: the package is not linted"
    fi

    dpkg-deb -x "$deb" "$scratch/root"
    root=$scratch/root/usr
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac

doc=$root/share/doc/trazolin
for f in bin/trazolin bin/trazolin-sim bin/trazolin-check bin/trazolin-fmt bin/trazolin-resume \
    lib/cups/backend/trazolin share/doc/trazolin/square.plo \
    share/doc/trazolin/README.md share/doc/trazolin/copyright share/doc/trazolin/changelog.gz; do
    [ -f "$root/$f" ] || fail "$f not installed"
done
for f in bin/trazolin bin/trazolin-sim bin/trazolin-check bin/trazolin-fmt bin/trazolin-resume; do
    [ -x "$root/$f" ] || fail "$f not executable"
done
# cupsd runs a backend that others may not read and execute (0700) as root.
perm=$(stat -c %a "$root/lib/cups/backend/trazolin")
[ "$perm" = 755 ] || fail "lib/cups/backend/trazolin has mode $perm, not 755"
if [ "$mode" = package ]; then
    echo "$info" | grep -q "^ Suggests:.*cups-daemon" || fail "package does not suggest cups-daemon"
    if echo "$info" | grep -q "^ Depends:.*cups"; then fail "package depends on cups"; fi
fi
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    "$doc/copyright" || fail "copyright file is not machine-readable"
grep -q '^License: MIT$' "$doc/copyright" || fail "copyright file names no MIT licence"
grep -q '^ Permission is hereby granted' "$doc/copyright" ||
    fail "copyright file has no licence text"
if [ "$mode" = package ]; then
    gzip -dc "$doc/changelog.gz" | head -n 1 | grep -q "^trazolin ($version) " ||
        fail "changelog.gz does not start with the package's version, $version"
fi

# Every page in man/ is installed, compressed to the same bytes on every build (no name,
# no time stamp, best compression), and unpacks to the page itself.
for page in "$source"/man/*.1 "$source"/man/*.7; do
    name=$(basename "$page")
    dir=share/man/man${name##*.}
    gz=$root/$dir/$name.gz
    [ -f "$gz" ] || fail "$dir/$name.gz not installed"
    [ ! -e "$root/$dir/$name" ] || fail "$dir/$name installed uncompressed"
    header=$(od -An -tx1 -N9 "$gz" | tr -d ' \n')
    [ "$header" = 1f8b08000000000002 ] ||
        fail "$name.gz: gzip header $header carries a name or time stamp, or not -9"
    gzip -dc "$gz" | cmp -s - "$page" || fail "$name.gz does not unpack to man/$name"
done

if [ "$mode" = package ] && [ "$hardened" = ON ]; then
    # The flags' traces in the shipped (stripped) binaries.
    for f in bin/trazolin bin/trazolin-sim bin/trazolin-check bin/trazolin-fmt \
        bin/trazolin-resume lib/cups/backend/trazolin; do
        elf=$root/$f
        readelf -hW "$elf" | grep -q 'Type: *DYN' || fail "$f is not position-independent"
        readelf -lW "$elf" | grep -q GNU_RELRO || fail "$f has no RELRO segment"
        readelf -dW "$elf" | grep -q 'FLAGS.*NOW' || fail "$f is not linked with -z now"
        syms=$(readelf -W --dyn-syms "$elf")
        echo "$syms" | grep -q '__stack_chk_fail' || fail "$f has no stack protector"
        echo "$syms" | grep -q '__[a-z]*printf_chk' || fail "$f has no fortified functions"
    done
fi

# The installed backend runs the installed sender: the message is the sender's.
set +e
DEVICE_URI=trazolin:$scratch/unplugged TRAZOLIN_CONSOLES=$scratch CUPS_SERVER=$scratch/none \
    "$root/lib/cups/backend/trazolin" 1 ana job 1 '' "$doc/square.plo" </dev/null \
    >"$scratch/backend.out" 2>&1
rc=$?
set -e
[ $rc -eq 4 ] || { cat "$scratch/backend.out"; fail "backend on a missing device exited $rc, not 4"; }
grep -q "Error RS no existe" "$scratch/backend.out" ||
    { cat "$scratch/backend.out"; fail "the installed backend did not run the installed trazolin"; }

# Usage errors of both installed programs.
set +e
"$root/bin/trazolin" >"$scratch/usage.out" 2>&1
rc=$?
set -e
[ $rc -eq 2 ] || fail "trazolin without arguments exited $rc, not 2"
grep -q "Deben ser dos argumentos" "$scratch/usage.out" || fail "trazolin printed no usage"
"$root/bin/trazolin-sim" --version | grep -q "^trazolin-sim [0-9]" || fail "trazolin-sim --version"
"$root/bin/trazolin-check" "$doc/square.plo" >"$scratch/check.out" ||
    { cat "$scratch/check.out"; fail "trazolin-check finds fault with the example job"; }
# The example fits already: the installed trazolin-fmt copies it byte for byte.
"$root/bin/trazolin-fmt" "$doc/square.plo" >"$scratch/fmt.out" 2>"$scratch/fmt.err" ||
    { cat "$scratch/fmt.err"; fail "trazolin-fmt cannot copy the example job"; }
cmp -s "$scratch/fmt.out" "$doc/square.plo" || fail "trazolin-fmt changed the example job"
"$root/bin/trazolin-resume" --version | grep -q "^trazolin-resume [0-9]" ||
    fail "trazolin-resume --version"

# The installed simulator runs the installed program on the installed example.
set +e
"$root/bin/trazolin-sim" -- "$root/bin/trazolin" {} "$root/share/doc/trazolin/square.plo" \
    </dev/null >"$scratch/demo.out" 2>"$scratch/demo.err"
rc=$?
set -e
cat "$scratch/demo.out" "$scratch/demo.err"
[ $rc -eq 0 ] || fail "demo exited $rc"
[ "$(grep -v '^$' "$scratch/demo.out" | tail -n 1)" = "Fin de fichero" ] ||
    fail "demo did not end with Fin de fichero"
grep -Eq "completed \(END\) +[1-9]" "$scratch/demo.err" || fail "simulator completed no line"
echo "PASS: $mode"
