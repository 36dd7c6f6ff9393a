#!/usr/bin/env bash
# sequences.sh BUILD_DIR
# Runs every short sequence of the sequence explorer (build/sequence_explorer)
# in $SEQUENCES_JOBS shards side by side (default twice the cores: a shard
# spends much of its time waiting on hand-overs between the threads of the
# calls and the board), then the long random sequences (RapidCheck, shrunk
# to the shortest failure) in the same number of shards, one seed each;
# prints each failing sequence and ends with the sequences, steps, failures
# and time. KIV_SEQ_DEPTH (default 3) and KIV_SEQ_FILTER narrow the short
# ones as for the program itself.
set -uo pipefail

build=$1
jobs=${SEQUENCES_JOBS:-$((2 * $(nproc 2>/dev/null || echo 4)))}
prog=$build/sequence_explorer
if [[ ! -x $prog ]]; then
    echo "sequences: $prog not built (run make first)"
    exit 1
fi
work=$build/sequences
rm -rf "$work" && mkdir -p "$work"
start=$(date +%s)
echo "sequences: $jobs shards; logs in $work"
for ((k = 0; k < jobs; k++)); do
    KIV_SEQ_SHARD=$k/$jobs "$prog" --gtest_brief=1 --gtest_filter='*EveryShortSequence*' \
        >"$work/short.$k.log" 2>&1 &
done
wait
seed0=$(( $(date +%s) % 1000000007 ))
for ((k = 0; k < jobs; k++)); do
    KIV_SEQ_SEEDS=$((seed0 + k)) KIV_SEQ_RANDOM=${KIV_SEQ_RANDOM:-20} "$prog" --gtest_brief=1 \
        --gtest_filter='*LongRandom*' >"$work/random.$k.log" 2>&1 &
done
wait

seqs=0 steps=0 failures=0 broken=0
for log in "$work"/short.*.log; do
    line=$(grep -E '^sequences: exhaustive' "$log" | tail -1)
    if [[ -z $line ]]; then
        echo "sequences: $log ended before its summary"
        broken=$((broken + 1))
        continue
    fi
    read -r s t f < <(sed -E 's/^sequences: exhaustive ([0-9]+) sequences, ([0-9]+) steps, failures ([0-9]+).*/\1 \2 \3/' <<<"$line")
    seqs=$((seqs + s)) steps=$((steps + t)) failures=$((failures + f))
done
rseqs=0 rsteps=0 rfail=0
for log in "$work"/random.*.log; do
    line=$(grep -E '^sequences: random [0-9]' "$log" | tail -1)
    if [[ -z $line ]]; then
        echo "sequences: $log ended before its summary"
        broken=$((broken + 1))
        continue
    fi
    read -r s t < <(sed -E 's/^sequences: random ([0-9]+) sequences.*, ([0-9]+) steps.*/\1 \2/' <<<"$line")
    rseqs=$((rseqs + s)) rsteps=$((rsteps + t))
    rfail=$((rfail + $(grep -c '^FAIL shrunk' "$log")))
done
grep -h '^FAIL ' "$work"/short.*.log | sort >"$work/failures.txt"
grep -h -B1 '^FAIL shrunk' "$work"/random.*.log >>"$work/failures.txt"
[[ -s $work/failures.txt ]] && head -200 "$work/failures.txt"
secs=$(($(date +%s) - start))
echo "sequences: short $seqs sequences x $steps steps, failures $failures;" \
     "random $rseqs sequences x $rsteps steps, failures $rfail; broken shards $broken, time ${secs}s"
[[ $failures -eq 0 && $rfail -eq 0 && $broken -eq 0 ]]
