#!/usr/bin/env bash
# Builds kiv.ko for real: driver/module as it stands, with the link-check OS
# layer of tests/kmod, against Debian's kernel headers (fetched and cached by
# kernel-headers.sh). Passes when the build succeeds, modpost says nothing,
# objtool (run by kbuild with the kernel's own arguments) has no warning and
# the C files compile without a warning at W=1.
#
#   kbuild-check.sh --series 6.1|6.12 --arch amd64|arm64 --build BUILD_DIR --src SOURCE_DIR
#
# Exit 77 (skipped) only when the package archive cannot be reached.
set -uo pipefail
series="" arch="" build="" src=""
while [[ $# -gt 0 ]]; do
    case "$1" in
    --series) series=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --src) src=$2; shift 2 ;;
    *) echo "kbuild-check: unknown argument $1" >&2; exit 2 ;;
    esac
done
tag="kbuild[$series $arch]"
kdir=$(bash "$src/tools/kernel-headers.sh" "$series" "$arch")
rc=$?
if [[ $rc -eq 77 ]]; then
    echo "$tag: SKIPPED: Debian's package archive cannot be reached; no kernel headers cached"
    exit 77
fi
[[ $rc -eq 0 && -d $kdir ]] || { echo "$tag: FAILED: no kernel headers"; exit 1; }

work=$build/kmod/$series-$arch
rm -rf "$work"
mkdir -p "$work"
cp "$src"/driver/module/Kbuild "$src"/driver/module/Makefile "$src"/tests/kmod/*.c "$work"/
make_args=(KDIR="$kdir" KIV_BUILD="$build" KIV_INCLUDE="$src/driver/include" W=1)
if [[ $arch == arm64 ]]; then
    make_args+=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
fi
log=$work/build.log
make -C "$work" "${make_args[@]}" >"$log" 2>&1
status=$?
cat "$log"
# objtool and the compiler say "warning:" or "error:"; modpost "WARNING:" or "ERROR:".
warnings=$(grep -ciE 'warning:|error:' "$log")
objtool=$(grep -cE 'objtool' "$log" | tr -d ' ')
if [[ $status -ne 0 || $warnings -ne 0 || ! -f $work/kiv.ko ]]; then
    echo "$tag: FAILED (make status $status, $warnings warning lines, of them $objtool from objtool)"
    exit 1
fi
echo "$tag: OK: kiv.ko built against $(basename "$kdir"); modpost clean, 0 objtool warnings, 0 compiler warnings at W=1"
