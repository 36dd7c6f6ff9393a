#!/usr/bin/env bash
# run.sh [--short] BENCH OUTDIR
# Runs the benchmark natively, then under callgrind counting only kiv_intr
# and what it calls, and prints one table. The register counts of both runs
# must agree (the acquisition is stepped, so they are exact). Without
# valgrind, or with a benchmark built without its client requests, the
# instruction columns are left out.
# The core instructions per buffer of the target cases are exact counts, the
# same on every run and in both modes (--short runs those cases in full): a
# case over its target prints MISSED and the script exits 1. Without the
# counts the targets are not checked, which fails the run when CI=true.
# KIV_BENCH_VALGRIND names the valgrind to use; empty counts no instructions.
set -euo pipefail

mode=()
if [[ ${1-} == --short ]]; then
    mode=(--short)
    shift
fi
if [[ $# -ne 2 ]]; then
    echo "usage: $0 [--short] BENCH OUTDIR" >&2
    exit 2
fi
bench=$1 out=$2
mkdir -p "$out"
rm -f "$out"/callgrind.out* "$out"/rows-*.txt "$out"/instr.txt

"$bench" "${mode[@]}" >"$out/rows-native.txt"

valgrind=${KIV_BENCH_VALGRIND-valgrind}
# Symbols bound at start: a first call through the lazy binder would be
# counted against whichever case made it.
export LD_BIND_NOW=1
have_instr=0
if [[ -n $valgrind ]] && command -v "$valgrind" >/dev/null 2>&1; then
    "$valgrind" -q --tool=callgrind --collect-atstart=no --toggle-collect=kiv_intr \
        --callgrind-out-file="$out/callgrind.out" "$bench" "${mode[@]}" >"$out/rows-callgrind.txt"
    if ! diff -u "$out/rows-native.txt" "$out/rows-callgrind.txt"; then
        echo "bench: register counts differ between the native and the callgrind run" >&2
        exit 1
    fi
    if ls "$out"/callgrind.out.* >/dev/null 2>&1; then
        have_instr=1
    else
        echo "bench: built without valgrind/callgrind.h; no instruction counts"
    fi
else
    echo "bench: valgrind not found; no instruction counts"
fi

# The process side: kiv_private_read and what it calls, on the reader's
# thread only (the toggle is per thread), and the control code round trip
# through kiv_private_ioctl.
if [[ $have_instr == 1 ]]; then
    "$valgrind" -q --tool=callgrind --collect-atstart=no --toggle-collect=kiv_private_read \
        --toggle-collect=kiv_private_ioctl --callgrind-out-file="$out/callgrind.out-read" \
        "$bench" "${mode[@]}" 1ch-read 1ch-ioctl >/dev/null
fi

# One line per dump: case, all instructions, those in driver/ code (-1 when
# callgrind_annotate is missing). Run from the source tree, the annotation
# names driver/ files without the leading directory.
instr_line() {
    local f=$1 suffix=$2 name total core=-1
    name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
    total=$(sed -n 's/^totals: //p' "$f")
    [[ -n $name && -n $total ]] || return 0
    if command -v callgrind_annotate >/dev/null 2>&1; then
        core=$(callgrind_annotate --auto=no --threshold=100 "$f" 2>/dev/null |
            awk '$0 ~ /(^|[ \/])driver\// { gsub(",", "", $1); s += $1 } END { print s + 0 }')
    fi
    echo "$name$suffix $total $core" >>"$out/instr.txt"
}
: >"$out/instr.txt"
if [[ $have_instr == 1 ]]; then
    for f in "$out"/callgrind.out.[0-9]*; do
        instr_line "$f" ""
    done
    for f in "$out"/callgrind.out-read.[0-9]*; do
        [[ -e $f ]] && instr_line "$f" "/process"
    done
fi

# Every core instruction count needs callgrind_annotate.
counted=$have_instr
if [[ $have_instr == 1 ]] && ! command -v callgrind_annotate >/dev/null 2>&1; then
    echo "bench: callgrind_annotate not found; no core instruction counts"
    counted=0
fi

status=0
awk -v have_instr="$have_instr" -v counted="$counted" -v instr="$out/instr.txt" '
    BEGIN {
        while ((getline l < instr) > 0) {
            split(l, f, " ")
            total[f[1]] = f[2]
            core[f[1]] = f[3]
        }
        head = sprintf("%-20s %8s %7s %10s %10s %10s %10s", "case", "buffers", "irq/buf",
                       "reads/buf", "writes/buf", "irq-reads", "irq-writes")
        if (have_instr == 1)
            head = head sprintf(" %11s %11s", "instr/buf", "core-instr")
        print head
    }
    $1 != "row" { next }
    {
        name = $2
        for (i = 3; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
        n = v["completed"]
        line = sprintf("%-20s %8d %7.3f %10.2f %10.2f %10.2f %10.2f", name, n,
                       v["irqs_per_buf"], v["reads_per_buf"], v["writes_per_buf"],
                       v["irq_reads_per_buf"], v["irq_writes_per_buf"])
        if (have_instr == 1) {
            # A control code row counts its calls, not an interrupt path.
            key = name ~ /-ioctl$/ ? name "/process" : name
            if (key in total) {
                line = line sprintf(" %11.0f", total[key] / n)
                if (core[key] >= 0) {
                    line = line sprintf(" %11.0f", core[key] / n)
                    per_buf[name] = core[key] / n
                }
                else
                    line = line sprintf(" %11s", "-")
            } else {
                line = line sprintf(" %11s %11s", "-", "-")
            }
        }
        print line
    }
    END {
        # Cost per buffer must not grow with the ring.
        for (big in per_buf) {
            if (big !~ /-ring4096$/)
                continue
            small = big
            sub(/-ring4096$/, "-ring4", small)
            if ((small in per_buf) && per_buf[small] > 0)
                printf("%s / %s: %.3f core instructions per buffer\n", big, small,
                       per_buf[big] / per_buf[small])
        }
        # What the interrupt path and a control code may cost in the core:
        # the interrupt path on the 0xA5 ring and on the last of 0x9C
        # channels, per buffer over a ring of 4096, the figures of the full
        # run (--short runs these cases in full).
        want["1ch-ring4096"] = 2450
        want["32ch-last-ring4096"] = 3800
        want["1ch-ioctl"] = 500
        missed = 0
        for (w in want) {
            if (counted != 1)
                continue
            if (!(w in per_buf) || per_buf[w] <= 0) {
                printf("target %s: no figure, at most %d: MISSED\n", w, want[w])
                ++missed
                continue
            }
            printf("target %s: %.0f core instructions, at most %d: %s\n", w, per_buf[w],
                   want[w], per_buf[w] <= want[w] ? "met" : "MISSED")
            if (per_buf[w] > want[w])
                ++missed
        }
        if (counted != 1)
            print "targets not checked: no core instruction counts"
        p = "1ch-read/process"
        if (have_instr == 1 && (p in total) && ("1ch-read" in total)) {
            printf("1ch-read round trip: %d instructions in kiv_private_read (%s in driver/), " \
                   "%d under kiv_intr (%s in driver/)\n", total[p],
                   (core[p] >= 0 ? core[p] : "-"), total["1ch-read"],
                   (core["1ch-read"] >= 0 ? core["1ch-read"] : "-"))
        }
        if (missed)
            exit 3
    }
' "$out/rows-native.txt" >"$out/table.txt" || status=$?
cat "$out/table.txt"

cat <<'LEGEND'
Per completed buffer of 4096 bytes (pagesN: of N such pages, listN: whose
list takes N list pages); the read row: per read of 8292 bytes; the ioctl
row: per KG_DRIVER_TYPE round trip through kiv_private_ioctl (its
instructions are those under kiv_private_ioctl).
1ch: board 0xA5 (ruk, 1 channel). 32ch: board 0x9C (ruk, 32 channels),
"last" acquiring on channel 31 alone, "all" on every channel at once.
multi: the engine's position asked after every completion (MultiDone).
irq/buf: interrupts delivered; reads/buf, writes/buf: register accesses from
the start to the last completion; irq-reads, irq-writes: those inside kiv_intr;
instr/buf: instructions under kiv_intr (callgrind); core-instr: the part in
driver/ code (the rest is the simulated registers and the stand-in OS).
LEGEND

if [[ $status == 3 ]]; then
    echo "bench: MISSED: a target case costs more core instructions per buffer than its target:" >&2
    grep 'MISSED' "$out/table.txt" >&2
    exit 1
elif [[ $status != 0 ]]; then
    echo "bench: the table could not be made (awk exit $status)" >&2
    exit 1
fi
if [[ $counted != 1 ]]; then
    if [[ ${CI-} == true ]]; then
        echo "bench: CI=true, but no core instruction counts (is valgrind installed?): the targets cannot be checked" >&2
        exit 1
    fi
    echo "bench: targets not checked (no core instruction counts)"
fi
