#!/usr/bin/env bash
# interleave.sh BUILD_DIR
# Runs every pair of the explorer's table (build/interleave_pairs) in
# $INTERLEAVE_JOBS shards side by side (default 8; a replay mostly waits for
# its threads to settle, so shards outnumber busy cores cheaply), prints
# each failing pair with the point and the check that failed, and ends with
# the pairs, the replays (pairs x points run), the failures and the time.
# KIV_INTERLEAVE_FILTER narrows the pairs as for the program itself.
set -uo pipefail

build=$1
jobs=${INTERLEAVE_JOBS:-8}
prog=$build/interleave_pairs
if [[ ! -x $prog ]]; then
    echo "interleave: $prog not built (run make first)"
    exit 1
fi
work=$build/interleave
rm -rf "$work" && mkdir -p "$work"
start=$(date +%s)
echo "interleave: $jobs shards; logs in $work"
for ((k = 0; k < jobs; k++)); do
    KIV_INTERLEAVE_SHARD=$k/$jobs "$prog" --gtest_brief=1 >"$work/shard.$k.log" 2>&1 &
done
wait

pairs=0 skipped=0 replays=0 failures=0 broken=0
for ((k = 0; k < jobs; k++)); do
    log=$work/shard.$k.log
    line=$(grep -E '^interleave: pairs' "$log" | tail -1)
    if [[ -z $line ]]; then
        echo "interleave: shard $k ended before its summary (see $log)"
        broken=$((broken + 1))
        continue
    fi
    read -r p s r f < <(sed -E 's/^interleave: pairs ([0-9]+) \(skipped ([0-9]+)\), replays ([0-9]+), failures ([0-9]+).*/\1 \2 \3 \4/' <<<"$line")
    pairs=$((pairs + p)) skipped=$((skipped + s)) replays=$((replays + r)) failures=$((failures + f))
done
# Each failing pair with its causes (the indented lines after it).
awk '/^FAIL /{p=1; print; next} p && /^    [^ ]/{print; next} {p=0}' "$work"/shard.*.log \
    >"$work/failures.txt"
if [[ -s $work/failures.txt ]]; then
    cat "$work/failures.txt"
fi
secs=$(($(date +%s) - start))
echo "interleave: pairs $pairs (skipped $skipped), replays $replays, failures $failures," \
     "broken shards $broken, time ${secs}s"
[[ $failures -eq 0 && $broken -eq 0 ]]
