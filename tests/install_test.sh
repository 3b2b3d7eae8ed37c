#!/bin/sh
# Installs the build tree (MODE install) or builds the Debian package and unpacks it
# (MODE package) into SCRATCH, then runs the installed programs from there.
# Usage: install_test.sh install|package CMAKE-OR-CPACK BUILD-DIR SCRATCH
set -eu
mode=$1 tool=$2 build=$3 scratch=$4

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
    "$tool" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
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
    dpkg-deb -x "$deb" "$scratch/root"
    root=$scratch/root/usr
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac

for f in bin/trazolin bin/trazolin-sim share/man/man1/trazolin.1 share/man/man1/trazolin-sim.1 \
    share/doc/trazolin/square.plo; do
    [ -f "$root/$f" ] || fail "$f not installed"
done
for f in bin/trazolin bin/trazolin-sim; do
    [ -x "$root/$f" ] || fail "$f not executable"
done

# Usage errors of both installed programs.
set +e
"$root/bin/trazolin" >"$scratch/usage.out" 2>&1
rc=$?
set -e
[ $rc -eq 2 ] || fail "trazolin without arguments exited $rc, not 2"
grep -q "Deben ser dos argumentos" "$scratch/usage.out" || fail "trazolin printed no usage"
"$root/bin/trazolin-sim" --version | grep -q "^trazolin-sim [0-9]" || fail "trazolin-sim --version"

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
