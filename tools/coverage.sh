#!/usr/bin/env bash
# coverage.sh BUILD_DIR JOBS
# Runs the whole suite, the fuzz corpus replay among it, in a build made
# with KIV_COVERAGE, then reports line and branch coverage of driver/ per
# file: a table here and HTML in BUILD_DIR/html.
set -uo pipefail

build=$(cd "$1" && pwd) jobs=${2:-2}
src=$(cd "$(dirname "$0")/.." && pwd)
profiles=$build/profiles
rm -rf "$profiles" "$build/html" && mkdir -p "$profiles"

# One profile per process: every test runs in its own.
(cd "$build" && LLVM_PROFILE_FILE="$profiles/%p.profraw" \
    ctest --no-tests=error -j"$jobs" --output-on-failure) >"$build/ctest.log" 2>&1
suite=$?
tail -n 3 "$build/ctest.log"

llvm-profdata merge -sparse "$profiles"/*.profraw -o "$build/kiv.profdata" || exit 1

# Every test program carries the instrumented core.
objects=()
for b in "$build"/test_* "$build"/stress_*; do
    [[ -x $b && -f $b ]] && objects+=(-object "$b")
done
first=${objects[1]}
args=(-instr-profile="$build/kiv.profdata" "$first" "${objects[@]:2}")

echo "coverage of driver/ (lines and branches per file):"
llvm-cov report "${args[@]}" -show-region-summary=false -show-instantiation-summary=false -show-branch-summary \
    "$src/driver" | sed "s|$src/||"
llvm-cov show "${args[@]}" -format=html -show-branches=count -show-line-counts-or-regions \
    -output-dir="$build/html" "$src/driver" >/dev/null || exit 1
echo "coverage: HTML in $build/html/index.html"
[[ $suite -eq 0 ]] || echo "coverage: some tests failed (see $build/ctest.log); the figures count what ran"
exit $suite
