#!/usr/bin/env bash
# run-fuzz.sh FUZZER SEED_CORPUS WORKDIR [SECONDS [SEED]]
# Runs the fuzz target for SECONDS (else $FUZZ_SECONDS, else 300) on a copy
# of the seed corpus in WORKDIR/corpus; findings land in WORKDIR/findings.
# The seed corpus itself is never written: a finding is minimised and added
# to it by hand, which makes it a regression test of the replay.
#
# Without SEED it fuzzes on $FUZZ_JOBS processes (default: every core), one
# pinned to each core, on the shared corpus; a process that stops at a
# finding starts again for the time left. With $FUZZ_UBSAN naming the build
# without AddressSanitizer, every fourth process (the first among them) runs
# FUZZER and the rest that build: about three times the inputs, and each
# input the others add to the corpus is run again under AddressSanitizer
# when its processes reread it. With SEED (CI) one process repeats the
# same mutations. Either way it ends with the inputs run and the rate.
set -euo pipefail

fuzzer=$(realpath "$1") seeds=$(realpath "$2") work=$(realpath -m "$3") # the jobs run in work/logs
seconds=${4:-${FUZZ_SECONDS:-300}}
seed=${5:-}
ubsan=${FUZZ_UBSAN:+$(realpath "$FUZZ_UBSAN")}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
[[ -n $seed ]] && jobs=1

mkdir -p "$work/corpus" "$work/findings"
cp -n "$seeds"/* "$work/corpus/" 2>/dev/null || true

# Leak checks are the testbed's (per input, with tags); LeakSanitizer would
# only see the testbed's own caches. Every input starts and stops the core:
# a small quarantine lets the allocator hand back memory already touched,
# and still outlives an input; and it keeps its free memory, as handing it
# back to the system costs every core a TLB shootdown.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

log=$work/fuzz.log
rm -rf "$work/logs" && mkdir -p "$work/logs"
echo "fuzz: $fuzzer for ${seconds}s on $jobs process(es), corpus $work/corpus, logs $work/logs"
args=(-timeout=30 -rss_limit_mb=4096 -max_len=4096
      -artifact_prefix="$work/findings/" -print_final_stats=1)
status=0
touch "$work/.started"
start=$(date +%s)
if [[ $jobs -gt 1 ]]; then
    # A process hands its driving between its threads as calls sleep: kept
    # on one core, a hand-off waits for no other core. Each rereads the
    # corpus for what the others found.
    # A process that stops at a finding starts again for the time left, so
    # a long run keeps every core; each finding stays in findings/. One that
    # stops within seconds (a finding in the corpus itself), or with less
    # than five minutes left, is not restarted.
    ncpu=$(nproc 2>/dev/null || echo 1)
    slot() {
        local i=$1 k=0 rc=0 began left pin=() bin=$fuzzer build=asan
        command -v taskset >/dev/null && pin=(taskset -c $((i % ncpu)))
        [[ -n $ubsan ]] && (( i % 4 != 0 )) && bin=$ubsan build=ubsan
        while left=$(( start + seconds - $(date +%s) )); (( left > 0 )); do
            # A restart first replays the shared corpus, minutes once it is
            # large: too late in the run, it would only overrun it.
            (( k > 0 && left < 300 )) && break
            began=$(date +%s)
            (cd "$work/logs" && exec "${pin[@]}" "$bin" -max_total_time="$left" "${args[@]}" \
                "$work/corpus") >"$work/logs/fuzz-$build-$i-$k.log" 2>&1 && break || rc=$?
            (( rc > 128 || $(date +%s) - began < 10 )) && break # killed, or a corpus finding
            k=$(( k + 1 ))
        done
        return $rc
    }
    pids=()
    for ((i = 0; i < jobs; i++)); do
        slot "$i" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || status=$?; done
    cat "$work"/logs/fuzz-*.log >"$log"
else
    [[ -n $seed ]] && args+=(-seed="$seed")
    "$fuzzer" -max_total_time="$seconds" "${args[@]}" "$work/corpus" 2>&1 | tee "$work/logs/fuzz-0.log" |
        grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' || status=${PIPESTATUS[0]}
fi
elapsed=$(( $(date +%s) - start ))

# The processes' final statistics (a process that stopped at a finding
# has none: its last status line counts).
inputs=0 inputs_ubsan=0
for f in "$work"/logs/fuzz-*.log; do
    n=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$f" | tail -1 | grep -oE '[0-9]+$' || true)
    [[ -z $n ]] && n=$(grep -oE '^#[0-9]+' "$f" | tail -1 | tr -d '#' || true)
    inputs=$(( inputs + ${n:-0} ))
    [[ $f == */fuzz-ubsan-* ]] && inputs_ubsan=$(( inputs_ubsan + ${n:-0} ))
    grep -E 'ERROR|deadly|kivcore fuzz:' "$f" | head -5 || true
done
# A slow unit is no fault (the machine may be loaded): kept, not counted.
findings=$(find "$work/findings" -type f -newer "$work/.started" ! -name 'slow-unit-*' | wc -l)
slow=$(find "$work/findings" -type f -newer "$work/.started" -name 'slow-unit-*' | wc -l)
builds=
(( inputs_ubsan > 0 )) && builds=" ($(( inputs - inputs_ubsan )) under AddressSanitizer, $inputs_ubsan without)"
echo "fuzz: $inputs inputs$builds in ${elapsed}s on $jobs process(es): $(( inputs / (elapsed > 0 ? elapsed : 1) )) inputs/s; $findings new finding(s) and $slow slow input(s) in $work/findings"

if [[ $status -ne 0 || $findings -ne 0 ]]; then
    echo "fuzz: finding in $work/findings; minimise it with"
    echo "  $fuzzer -minimize_crash=1 -runs=10000 $work/findings/<file>"
    echo "and add it to $seeds so the replay test keeps it fixed"
    [[ $status -eq 0 ]] && status=1
fi
exit $status
