#!/usr/bin/env bash
# Formats the tree's C++ files (the files git tracks, *.cpp, *.h, *.c) with
# clang-format and the repository's .clang-format.
#   scripts/format.sh            formats them in place
#   scripts/format.sh --check    changes nothing; lists the files that are not
#                                formatted and exits 1 when there are any
#   scripts/format.sh FILE...    only these files
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then
    check=1
    shift
fi
formatter=$(command -v clang-format || command -v clang-format-14 || true)
[ -n "$formatter" ] || { echo "format.sh: clang-format is not installed" >&2; exit 2; }
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
fi
[ ${#files[@]} -gt 0 ] || exit 0
if [ $check = 0 ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$formatter" -i --style=file
    exit 0
fi
status=0
for f in "${files[@]}"; do
    if ! "$formatter" --style=file "$f" | cmp -s - "$f"; then
        echo "$f"
        status=1
    fi
done
exit $status
