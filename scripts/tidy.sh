#!/bin/sh
# Runs clang-tidy with the tree's checks (.clang-tidy, and src/render/.clang-tidy
# for that folder) on the C++ files a change touches: the .cc files that differ
# from TIDY_BASE (default: the merge base with the branch main), committed or
# not, and the .cc file of each changed header. Every file with TIDY_ALL=1, or
# when there is no base to compare with. Needs build/compile_commands.json,
# which the release preset writes. Any finding fails.
set -eu
cd "$(dirname "$0")/.."

[ -f build/compile_commands.json ] || {
    echo "tidy.sh: no build/compile_commands.json; configure the release preset first" >&2
    exit 2
}

# Only files of the release build (the fuzz targets have a build of their own).
all_files() {
    git ls-files 'src/*.cc' 'tests/*.cc'
}

changed_files() {
    base=$1
    {
        git diff --name-only "$base" -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h'
        git ls-files --others --exclude-standard 'src/*.cc' 'tests/*.cc'
    } | sort -u | while read -r path; do
        case $path in
            *.h) path=${path%.h}.cc ;;
        esac
        [ -f "$path" ] && echo "$path"
    done | sort -u
}

base=${TIDY_BASE:-$(git merge-base HEAD main 2>/dev/null || true)}
if [ "${TIDY_ALL:-0}" = 1 ] || [ -z "$base" ]; then
    files=$(all_files)
    what="every C++ file"
else
    files=$(changed_files "$base")
    what="the C++ files changed since $(git rev-parse --short "$base")"
fi
if [ -z "$files" ]; then
    echo "== clang-tidy: no C++ file changed"
    exit 0
fi
echo "== clang-tidy on $what ($(echo "$files" | wc -l) files)"
jobs=$(nproc 2>/dev/null || echo 2)
out=$(mktemp)
status=0
# The extra argument keeps clang quiet about GCC-only warning options; the
# count of warnings it kept out of view (system headers) is left out too.
echo "$files" | xargs -P "$jobs" -n 4 clang-tidy -p build --quiet \
    --extra-arg=-Wno-unknown-warning-option >"$out" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? generated\.$' "$out" || true
rm -f "$out"
exit "$status"
