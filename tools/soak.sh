#!/usr/bin/env bash
# soak.sh BUILD_DIR
# Runs the stress programs (ThreadSanitizer) over and over with
# KIV_STRESS_ROUNDS=$SOAK_ROUNDS rounds per loop, $SOAK_JOBS passes side by
# side, until the wake-up races (stress_waits, stress_ioctl_events) have
# run $SOAK_TARGET rounds or $SOAK_SECONDS have passed; then prints the
# rounds run and the failures ($SOAK_PROGRAMS names the programs to run,
# all by default). A round here is one turn of a test's loop;
# a test counts its rounds only when it passed. Each program runs under
# `timeout` with the time left, so the cap holds: a program stopped at the
# cap is counted as cut (its rounds lost), not as failed, except for the
# tests it had already failed.
set -uo pipefail

build=$1
rounds=${SOAK_ROUNDS:-5000}
target=${SOAK_TARGET:-1000000}
seconds=${SOAK_SECONDS:-36000}
jobs=${SOAK_JOBS:-3}
wakeups="stress_waits stress_ioctl_events"

only=${SOAK_PROGRAMS:-} # names of stress programs; all of them when empty

progs=()
for p in "$build"/stress_*; do
    [[ -x $p && -f $p ]] || continue
    [[ -z $only || " $only " == *" $(basename "$p") "* ]] && progs+=("$p")
done
if [[ ${#progs[@]} -eq 0 ]]; then
    echo "soak: no stress programs in $build (run make first)"
    exit 1
fi

work=$build/soak
rm -rf "$work" && mkdir -p "$work"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export KIV_STRESS_ROUNDS=$rounds
start=$(date +%s)
echo "soak: ${#progs[@]} stress programs, $rounds rounds per loop, $jobs passes side by side," \
     "until $target wake-up rounds or ${seconds}s; logs in $work"

# Wake-up rounds so far, from every pass's tally (program passed failed cut).
wakeup_rounds() {
    cat "$work"/tally.* 2>/dev/null | awk -v r="$rounds" -v w=" $wakeups " \
        'index(w, " " $1 " ") { n += $2 * r } END { print n + 0 }'
}

pass() {
    local j=$1 n=0
    while :; do
        for p in "${progs[@]}"; do
            local left=$(( seconds - ($(date +%s) - start) ))
            (( left <= 0 )) && return
            (( $(wakeup_rounds) >= target )) && return
            local name log
            name=$(basename "$p")
            log=$work/$name.$j.$n.log
            timeout -k 5 "$left" "$p" --gtest_brief=1 >"$log" 2>&1
            local rc=$? ok bad cut=0
            ok=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
            bad=$(grep -oE '^\[  FAILED  \] [0-9]+ test' "$log" | grep -oE '[0-9]+' | head -1 || echo 0)
            if [[ $rc -eq 124 || $rc -eq 137 ]] && (( $(date +%s) - start >= seconds )); then
                # Stopped at the cap: no summary; only the tests that had
                # already failed (brief mode prints each as it ends) count.
                cut=1 ok=0
                bad=$(grep -cE '^\[  FAILED  \] [^ ]+ \([0-9]+ ms\)$' "$log")
            elif [[ $rc -ne 0 && ${bad:-0} -eq 0 ]]; then
                bad=1 # died before its summary
            fi
            echo "$name ${ok:-0} ${bad:-0} $cut" >>"$work/tally.$j"
            [[ ${bad:-0} -eq 0 ]] && rm -f "$log"
        done
        n=$((n + 1))
    done
}

for j in $(seq "$jobs"); do
    pass "$j" &
done
wait

elapsed=$(( $(date +%s) - start ))
echo "soak: after ${elapsed}s (rounds = passed tests x $rounds):"
cat "$work"/tally.* 2>/dev/null | awk -v r="$rounds" '
    { ok[$1] += $2; bad[$1] += $3; runs[$1] += !$4; cut[$1] += $4 }
    END {
        for (p in ok) {
            printf "  %-22s %6d runs %12d rounds %4d failed tests", p, runs[p], ok[p] * r, bad[p]
            printf (cut[p] ? " (%d cut at the cap)\n" : "\n"), cut[p]
            total += ok[p] * r; fails += bad[p]; cuts += cut[p]
        }
        printf "  %-22s %6s      %12d rounds %4d failed tests", "total", "", total, fails
        printf (cuts ? " (%d runs cut at the cap, their rounds not counted)\n" : "\n"), cuts
        exit fails > 0
    }'
status=$?
echo "soak: wake-up races (${wakeups// /, }): $(wakeup_rounds) rounds"
[[ $status -ne 0 ]] && echo "soak: failing runs kept in $work"
exit $status
