#!/usr/bin/env bash
# run-fuzz.sh FUZZER SEED_CORPUS WORKDIR [SECONDS [SEED]]
# Runs the fuzz target for SECONDS (else $FUZZ_SECONDS, else 300) on a copy
# of the seed corpus in WORKDIR/corpus; findings land in WORKDIR/findings.
# The seed corpus itself is never written: a finding is minimised and added
# to it by hand, which makes it a regression test of the replay.
set -euo pipefail

fuzzer=$1 seeds=$2 work=$3
seconds=${4:-${FUZZ_SECONDS:-300}}
# A fixed seed repeats the same mutations (CI); none lets libFuzzer choose.
seed_arg=()
[[ -n ${5:-} ]] && seed_arg=(-seed="$5")

mkdir -p "$work/corpus" "$work/findings"
cp -n "$seeds"/* "$work/corpus/" 2>/dev/null || true

# Leak checks are the testbed's (per input, with tags); LeakSanitizer would
# only see the testbed's own caches.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "fuzz: $fuzzer for ${seconds}s, corpus $work/corpus"
status=0
"$fuzzer" "${seed_arg[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=4096 \
    -artifact_prefix="$work/findings/" -print_final_stats=1 \
    "$work/corpus" || status=$?
if [[ $status -ne 0 ]]; then
    echo "fuzz: finding in $work/findings; minimise it with"
    echo "  $fuzzer -minimize_crash=1 -runs=10000 $work/findings/<file>"
    echo "and add it to $seeds so the replay test keeps it fixed"
fi
exit $status
