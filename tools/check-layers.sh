#!/usr/bin/env bash
# driver/ is layered: a file includes only from its own folder and from the
# folders before it in this order. Anything else (an include that runs
# upward, a folder not in the order, a bare name that is not in the file's
# own folder or include/) fails.
#   check-layers.sh [DRIVER_DIR]
set -u
order=(include base regs dma family prom ioctl entry)
driver=${1:-"$(dirname "$0")/../driver"}
rank() {
    local i
    for i in "${!order[@]}"; do
        [[ ${order[$i]} == "$1" ]] && { echo "$i"; return; }
    done
    echo -1
}
bad=0
for dir in "$driver"/*/; do
    part=$(basename "$dir")
    [[ $part == module ]] && continue
    own=$(rank "$part")
    if (( own < 0 )); then
        echo "driver/$part: folder not in the layer order (${order[*]})"
        bad=1
        continue
    fi
    for f in "$dir"*.h "$dir"*.cpp; do
        [[ -e $f ]] || continue
        while IFS=: read -r line inc; do
            if [[ $inc == */* ]]; then
                target=${inc%%/*}
                r=$(rank "$target")
                if (( r < 0 || r > own )) || [[ ! -e $driver/$inc ]]; then
                    echo "driver/$part/$(basename "$f"):$line: includes \"$inc\" (layer $target above $part, or missing)"
                    bad=1
                fi
            elif [[ ! -e $dir$inc && ! -e $driver/include/$inc ]]; then
                echo "driver/$part/$(basename "$f"):$line: includes \"$inc\", in neither driver/$part nor driver/include"
                bad=1
            fi
        done < <(grep -n -o -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$f" |
                 sed -E 's/^([0-9]+):.*"([^"]+)"/\1:\2/')
    done
done
for f in "$driver"/*.cpp "$driver"/*.h; do
    [[ -e $f ]] && { echo "driver/$(basename "$f"): sources belong in a part folder"; bad=1; }
done
exit $bad
