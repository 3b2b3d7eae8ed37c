#!/bin/sh
# SPDX-License-Identifier: MIT
# On a machine without GoogleTest the project still configures, in a scratch build that
# cannot find it, says so once, builds both programs and runs the demo; and a configure
# that requires the tests, as CI's does, fails there instead.
# Usage: nogtest_test.sh CMAKE SOURCE-DIR SCRATCH CXX-COMPILER
set -eu
cmake=$1 source=$2 scratch=$3 cxx=$4
message="GoogleTest not found (Debian: apt-get install libgtest-dev libgmock-dev):"
message="$message tests are not built"

fail() {
    echo "FAIL: $*"
    exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch/empty"
# Packages, libraries and headers are looked for only under an empty directory, as on a
# machine without libgtest-dev; programs (the compiler, gzip) are still found.
set -- -DCMAKE_FIND_ROOT_PATH="$scratch/empty" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_CXX_COMPILER="$cxx"

"$cmake" -S "$source" -B "$scratch/build" "$@" -DTRAZOLIN_WERROR=ON \
    >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "configure without GoogleTest"; }
cat "$scratch/configure.log"
[ "$(grep -c 'GoogleTest' "$scratch/configure.log")" -eq 1 ] ||
    fail "expected one line about GoogleTest"
grep -qxF -- "-- $message" "$scratch/configure.log" || fail "not the message: $message"
grep -qi 'warning\|error' "$scratch/configure.log" && fail "configure warned"
# GoogleTest was really out of sight: no test program is part of the build.
grep -q 'e2e_test' "$scratch/build/Makefile" "$scratch/build/build.ninja" 2>/dev/null &&
    fail "the tests are in the build"

"$cmake" --build "$scratch/build" -j2 --target trazolin trazolin-sim >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; fail "building trazolin and trazolin-sim"; }
"$cmake" --build "$scratch/build" --target demo </dev/null >"$scratch/demo.log" 2>&1 ||
    { cat "$scratch/demo.log"; fail "the demo"; }
cat "$scratch/demo.log"
grep -qx "Fin de fichero" "$scratch/demo.log" || fail "the demo did not reach the end of the job"

if "$cmake" -S "$source" -B "$scratch/required" "$@" -DTRAZOLIN_REQUIRE_TESTS=ON \
    >"$scratch/required.log" 2>&1; then
    cat "$scratch/required.log"
    fail "configure succeeded without GoogleTest although the tests are required"
fi
grep -q "Could NOT find GTest" "$scratch/required.log" ||
    { cat "$scratch/required.log"; fail "the failed configure names no missing GTest"; }
rm -rf "$scratch"
echo "PASS"
