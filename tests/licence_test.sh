#!/bin/sh
# SPDX-License-Identifier: MIT
# Every source file names its licence in its first lines (after any #! line), so that a new
# file cannot be added without it. Usage: licence_test.sh SOURCE-DIR
set -u
cd "$1" || exit 1

# The files git tracks, or, outside a git checkout, those a tarball carries.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files)
else
    # Build trees (any directory with a CMakeCache.txt) are left out.
    prune=$(find . -name CMakeCache.txt | while read -r cache; do
        printf ' -path %s -prune -o' "${cache%/CMakeCache.txt}"
    done)
    # shellcheck disable=SC2086 # $prune is a list of find's words
    files=$(find . -path ./.git -prune -o $prune -type f -print | sed 's|^\./||')
fi

# Source: code, scripts, build files, tool settings and manual pages. Text and data files
# (Markdown, LICENSE, job files, fuzz inputs, packaging data) are not.
is_source() {
    case $1 in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.sh | *.py | *.cmake | CMakeLists.txt | */CMakeLists.txt)
        return 0 ;;
    *.[1-8] | .clang-format | .clang-tidy | .ci/*) return 0 ;;
    esac
    [ "$(head -c 2 "$1")" = "#!" ]
}

status=0
count=0
for f in $files; do
    [ -f "$f" ] || continue
    is_source "$f" || continue
    count=$((count + 1))
    if [ "$(head -c 2 "$f")" = "#!" ]; then
        top=$(sed -n 2p "$f")
    else
        top=$(sed -n 1p "$f")
    fi
    case $top in
    *"SPDX-License-Identifier: MIT"*) ;;
    *)
        echo "$f: its first line (after any #!) is not an SPDX-License-Identifier: MIT line"
        status=1
        ;;
    esac
done
[ $count -gt 0 ] || { echo "no source files found in $1"; exit 1; }
[ $status -eq 0 ] && echo "$count source files carry the licence line"
exit $status
