#!/usr/bin/env bash
# The module in a running debug kernel: driver/module with the OS layer of
# tests/kmod and the check glue of tests/kcheck, loaded, driven and unloaded
# many times in Debian's 6.1 kernel built with lockdep, sleep-in-atomic
# checking, KASAN, kmemleak, SLUB, list and object debugging, booted under
# qemu-system-x86_64 (TCG). Passes only with a kernel log free of reports,
# debug_locks still 1 and every program answer as expected: a timed-out
# read or write answers a negative value, and no byte around a buffer the
# programs handed to the driver has changed.
#
#   kernel-check.sh [BUILD_DIR]
#
# KIV_KCHECK_CACHE   built kernel and its module build tree, kept between runs
#                    (default /var/cache/kivcore/kernel-check)
# KCHECK_CYCLES      load/drive/unload cycles per boot (default 10)
# KCHECK_PROCS, KCHECK_THREADS, KCHECK_ROUNDS   the programs' load (4, 4, 1)
# KCHECK_BOOTS       boots tried when a boot reports before the module loads (3)
# JOBS               parallel jobs for the builds (default nproc)
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$src/build}")
cache=${KIV_KCHECK_CACHE:-/var/cache/kivcore/kernel-check}
jobs=${JOBS:-$(nproc)}
cycles=${KCHECK_CYCLES:-10}
procs=${KCHECK_PROCS:-4}
threads=${KCHECK_THREADS:-4}
rounds=${KCHECK_ROUNDS:-1}
boots=${KCHECK_BOOTS:-3}
series=6.1
tree=$cache/linux-source-$series
work=$build/kernel-check
started=$(date +%s)

say() { echo "kernel-check: $*"; }
die() { say "FAILED: $*"; exit 1; }

# ---- what the machine lacks ------------------------------------------------
need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
dpkg -s busybox-static >/dev/null 2>&1 || need+=(busybox-static)
command -v cpio >/dev/null || need+=(cpio)
for t in gcc make bc bison flex; do command -v $t >/dev/null || need+=($t); done
[[ -f /usr/include/libelf.h ]] || need+=(libelf-dev)
[[ -f /usr/include/openssl/ssl.h ]] || need+=(libssl-dev)
command -v pahole >/dev/null || need+=(dwarves)
[[ -f /usr/src/linux-source-$series.tar.xz ]] || need+=(linux-source-$series)
# 32-bit callers: gcc's own multilib package, not gcc-multilib, which
# Debian makes conflict with the cross compilers that `make check` needs.
gccv=$(gcc -dumpversion 2>/dev/null | cut -d. -f1)
dpkg -s libc6-dev-i386 >/dev/null 2>&1 || need+=(libc6-dev-i386)
[[ -z $gccv ]] || dpkg -s gcc-$gccv-multilib >/dev/null 2>&1 || need+=(gcc-$gccv-multilib)
command -v cmake >/dev/null || need+=(cmake)
if [[ ${#need[@]} -gt 0 ]]; then
    say "installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends build-essential "${need[@]}" >/dev/null ||
        die "apt-get install ${need[*]}"
fi

# ---- the kernel, built once --------------------------------------------------
fragment=$src/tests/kcheck/kernel.config
# A changed option list or a new source package builds the kernel again.
stamp=$( (cat "$fragment"; dpkg-query -W -f='${Version}' linux-source-$series) | sha256sum | cut -c1-16)
if [[ -f $cache/bzImage && -f $tree/Module.symvers && "$(cat "$cache/stamp" 2>/dev/null)" == "$stamp" ]]; then
    say "kernel: cached in $cache"
else
    say "kernel: building Debian's $series source with the debug options into $cache (once, several minutes)"
    kstart=$(date +%s)
    mkdir -p "$cache"
    rm -rf "$tree" "$cache/bzImage" "$cache/stamp"
    tar -C "$cache" -xf /usr/src/linux-source-$series.tar.xz || die "unpacking linux-source-$series"
    (
        cd "$tree" &&
            make -s x86_64_defconfig &&
            scripts/kconfig/merge_config.sh -m .config "$fragment" >/dev/null &&
            make -s olddefconfig
    ) || die "configuring the kernel"
    for opt in PROVE_LOCKING DEBUG_ATOMIC_SLEEP KASAN DEBUG_KMEMLEAK SLUB_DEBUG_ON DEBUG_LIST \
        DEBUG_OBJECTS RETPOLINE RETHUNK MODULES MODULE_UNLOAD; do
        grep -q "^CONFIG_$opt=y" "$tree/.config" || die "the kernel configuration lost CONFIG_$opt"
    done
    for opt in MODULE_SIG MODVERSIONS; do
        grep -q "^CONFIG_$opt=y" "$tree/.config" && die "the kernel configuration has CONFIG_$opt"
    done
    make -C "$tree" -j"$jobs" bzImage modules >"$cache/build.log" 2>&1 ||
        { tail -30 "$cache/build.log"; die "kernel build (log: $cache/build.log)"; }
    make -C "$tree" -j"$jobs" modules_prepare >>"$cache/build.log" 2>&1 || die "modules_prepare"
    cp "$tree/arch/x86/boot/bzImage" "$cache/bzImage"
    echo "$stamp" >"$cache/stamp"
    say "kernel: built in $(($(date +%s) - kstart)) s"
fi

# ---- the core, the module, the programs, the initrd ----------------------------
cmake -S "$src" -B "$build" >/dev/null || die "cmake configure"
cmake --build "$build" --target kivcore_x86_64 -j"$jobs" >/dev/null || die "building kivcore.o"
rm -rf "$work"
mkdir -p "$work/module" "$work/initrd/bin" "$work/initrd/proc" "$work/initrd/sys" \
    "$work/initrd/dev" "$work/initrd/tmp"
# The check's glue stands where a real OS layer has its module glue.
sed 's/kiv_os_pci\.o/kiv_check_glue.o/' "$src/driver/module/Kbuild" >"$work/module/Kbuild"
cp "$src/driver/module/Makefile" "$src/tests/kmod/kiv_os_layer.c" \
    "$src/tests/kcheck/kiv_check_glue.c" "$work/module/"
make -C "$work/module" KDIR="$tree" KIV_BUILD="$build" KIV_INCLUDE="$src/driver/include" \
    >"$work/module.log" 2>&1 || { cat "$work/module.log"; die "building kiv.ko"; }
if grep -qiE 'warning:|error:' "$work/module.log"; then
    cat "$work/module.log"
    die "kiv.ko built with warnings"
fi
# The kernel's uapi asm headers serve both widths; gcc-multilib would only
# have added this one link to them.
mkdir -p "$work/inc32"
ln -sfn /usr/include/x86_64-linux-gnu/asm "$work/inc32/asm"
for bits in 64 32; do
    gcc -m$bits -static -O2 -Wall -Wextra -Werror -pthread -I"$src/driver/include" \
        -idirafter "$work/inc32" -o "$work/initrd/kivcheck$bits" "$src/tests/kcheck/kivcheck.c" ||
        die "building the $bits-bit program"
done
cp "$work/module/kiv.ko" "$work/initrd/kiv.ko"
cp /bin/busybox "$work/initrd/bin/busybox"
cp "$src/tests/kcheck/init" "$work/initrd/init"
chmod +x "$work/initrd/init"
(cd "$work/initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.cpio.gz" ||
    die "packing the initrd"

# ---- boot -----------------------------------------------------------------------
# qemu64 has no 5-level paging: under TCG with -cpu max, KASAN kernels were
# seen to report before init in about one boot in four.
reports='WARNING:|BUG:|Oops|KASAN|lockdep|possible recursive locking|circular locking|inconsistent lock state|possible irq lock inversion|bad unlock balance|held lock freed|lock held when returning|DEBUG_LOCKS_WARN_ON|sleeping function called from invalid context|scheduling while atomic|unreferenced object|general protection fault|Kernel panic|kernel BUG|ODEBUG|list_add corruption|list_del corruption|Call Trace:|LEDGER NOT EMPTY|kiv ledger:|syscall .* left IRQs disabled|no driver page'
cmdline="console=ttyS0 loglevel=5 panic_on_oops=1 panic=-1 log_buf_len=8M kmemleak=on"
cmdline+=" kivcheck.cycles=$cycles kivcheck.procs=$procs kivcheck.threads=$threads kivcheck.rounds=$rounds"
log=$work/console.log
boot=0
while :; do
    boot=$((boot + 1))
    say "boot $boot: qemu-system-x86_64 TCG, 2 CPUs, 1 GB; $cycles cycles"
    bstart=$(date +%s)
    timeout 3000 qemu-system-x86_64 -accel tcg -cpu qemu64 -smp 2 -m 1G -no-reboot \
        -display none -monitor none -serial "file:$log" \
        -kernel "$cache/bzImage" -initrd "$work/initrd.cpio.gz" -append "$cmdline" \
        >"$work/qemu.log" 2>&1
    qrc=$?
    say "boot $boot: qemu ended ($qrc) after $(($(date +%s) - bstart)) s"
    # A report before the module was ever loaded is the boot's, not the module's.
    if ! grep -q 'KIVCHECK MODULE-LOADING' "$log" ||
        sed '/KIVCHECK MODULE-LOADING/q' "$log" | grep -qE "$reports"; then
        if grep -q 'KIVCHECK MODULE-LOADING' "$log" || [[ $boot -lt $boots ]]; then
            first=$(sed '/KIVCHECK MODULE-LOADING/q' "$log" | grep -m1 -E "$reports")
            say "boot $boot failed before the module loaded: ${first:-no init}"
            cp "$log" "$work/console-boot$boot.log"
            [[ $boot -lt $boots ]] && continue
        fi
        die "no boot reached the module (console: $log)"
    fi
    break
done

# ---- verdict ----------------------------------------------------------------------
tr -d '\r' <"$log" >"$log.txt"
after=$(sed -n '/KIVCHECK MODULE-LOADING/,$p' "$log.txt")
done_line=$(grep -m1 'KIVCHECK DONE' <<<"$after")
ncycles=$(grep -c 'KIVCHECK CYCLE .* programs' <<<"$after")
ops=$(grep -oE 'kivcheck(64|32): .* ([0-9]+) operations' <<<"$after" | grep -oE '[0-9]+ operations' |
    awk '{s += $1} END {print s + 0}')
errors=$(grep -oE '[0-9]+ errors' <<<"$after" | awk '{s += $1} END {print s + 0}')
fails=$(grep -c 'KIVCHECK PROGRAM .*FAIL' <<<"$after")
leaks=$(grep -oE 'KIVCHECK KMEMLEAK [0-9]+' <<<"$after" | awk '{print $3}')
locks=$(grep -oE 'debug_locks=[0-9]+' <<<"$done_line" | cut -d= -f2)
# The programs' own figures: time-outs answered -ETIMEDOUT and transfers
# answered a short count; rings over the caller's memory kept over a switch
# to copy mode, and the checks of the bytes around every buffer.
summary=$(grep -E 'kivcheck(64|32): [0-9]+ channels' <<<"$after")
total() { grep -oE "[0-9]+ $1" <<<"$summary" | awk '{s += $1} END {print s + 0}'; }
first_report=$(grep -n -m1 -E "$reports" <<<"$after" | cut -d: -f1)

say "ran $ncycles of $cycles load/drive/unload cycles; $ops operations by the 64- and 32-bit programs"
say "  ($procs processes x $threads threads x $rounds rounds each, per cycle); $errors errors, $fails wrong answers"
say "  time-outs answered -ETIMEDOUT: $(total 'timed out'); short counts: $(total 'short counts')"
say "  rings of the caller's memory kept over a switch to copy mode: $(total 'rings of the caller')"
say "  guard checks around the buffers: $(total 'guard checks') ($(total 'found memory changed') found memory changed)"
say "  kmemleak: ${leaks:-?} unreferenced objects; debug_locks at the end: ${locks:-?}"
grep -m3 'KIVCHECK PROGRAM .*FAIL' <<<"$after" | sed 's/^/kernel-check:   /'
grep 'KIVCHECK CYCLE' <<<"$after" | tail -1 | sed 's/^/kernel-check:   last: /'

verdict=0
if [[ -n $first_report ]]; then
    line=$(sed -n "${first_report}p" <<<"$after" | sed 's/^\[[^]]*\] //')
    say "first report: $line"
    sed -n "$((first_report > 3 ? first_report - 3 : 1)),$((first_report + 40))p" <<<"$after" |
        sed 's/^/kernel-check: | /'
    verdict=1
fi
[[ -n $done_line ]] || { say "the run did not finish (console: $log)"; verdict=1; }
[[ $ncycles -eq $cycles ]] || verdict=1
[[ $errors -eq 0 && $fails -eq 0 ]] || verdict=1
[[ ${leaks:-x} == 0 ]] || verdict=1
[[ ${locks:-x} == 1 ]] || verdict=1
grep -q 'fails=0' <<<"$done_line" || verdict=1
say "console log: $log; $(($(date +%s) - started)) s in all"
if [[ $verdict -ne 0 ]]; then
    say "FAILED"
    exit 1
fi
say "OK"
