#!/usr/bin/env bash
# Merges the core's objects into one relocatable object (ld -r) that reads as
# one object: the per-source FILE symbols go, so objtool checks it as it
# checks any object kbuild compiled instead of taking it for a linked module.
#   kobj-link.sh LD OBJCOPY READELF OUTPUT OBJECTS...
set -euo pipefail
ld=$1 objcopy=$2 readelf=$3 out=$4
shift 4
"$ld" -r -o "$out.tmp" "$@"
args=()
while read -r name; do
    args+=("--strip-symbol=$name")
done < <("$readelf" -sW "$out.tmp" | awk '$4 == "FILE" && $8 != "" { print $8 }' | sort -u)
if [[ ${#args[@]} -gt 0 ]]; then
    "$objcopy" "${args[@]}" "$out.tmp"
fi
mv "$out.tmp" "$out"
