#!/usr/bin/env bash
# Fetches Debian's kernel header and kbuild packages and unpacks them (no
# kernel image is installed), cached between runs.
#
#   kernel-headers.sh SERIES ARCH     SERIES: 6.1 or 6.12; ARCH: amd64 or arm64
#
# Prints the header tree's directory. Exit 77 when the package archive cannot
# be reached and nothing is cached.
set -euo pipefail
series=$1 arch=$2
cache=${KIV_KHEADERS_CACHE:-/var/cache/kivcore/kernel-headers}
aptdir=$cache/apt
mkdir -p "$aptdir"/{lists/partial,archives/partial} "$cache/debs" "$cache/trees"

# Our own apt state: the machine's sources and architectures stay untouched.
cat >"$aptdir/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main
SRC
apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir" -o "Dir::Cache::archives=$aptdir/archives"
          -o APT::Architectures::=amd64 -o APT::Architectures::=arm64 -o Debug::NoLocking=1
          -o Acquire::Retries=2 -o Acquire::http::Timeout=30)

latest_tree() {
    ls -d "$cache/trees/$series-$arch/usr/src/linux-headers-"*"-$arch" 2>/dev/null | sort -V | tail -n 1
}

# Lists are refreshed once a day; an archive out of reach falls back on the cache.
stamp=$aptdir/lists/.stamp
if [[ ! -f $stamp || -n $(find "$stamp" -mmin +1440 2>/dev/null) ]]; then
    if apt-get "${apt_opts[@]}" -q update >"$aptdir/update.log" 2>&1; then
        touch "$stamp"
    elif [[ -n $(latest_tree) ]]; then
        latest_tree
        exit 0
    else
        echo "kernel-headers: the package archive cannot be reached (see $aptdir/update.log)" >&2
        exit 77
    fi
fi

case $series in
6.1) re='^linux-headers-6\.1\.0-[0-9]+-'"$arch"'$' ;;
6.12) re='^linux-headers-6\.12\.[0-9]+\+deb12-'"$arch"'$' ;;
*) echo "kernel-headers: unknown series $series" >&2; exit 2 ;;
esac
pkg=$(apt-cache "${apt_opts[@]}" pkgnames linux-headers- | grep -E "$re" | sort -V | tail -n 1)
[[ -n $pkg ]] || { echo "kernel-headers: no $series headers for $arch in the archive" >&2; exit 77; }
tree=$cache/trees/$series-$arch/usr/src/$pkg
if [[ -d $tree ]]; then
    echo "$tree"
    exit 0
fi

# The headers (target architecture), their common part, and the kbuild tools
# of this machine's architecture: modpost and objtool run here.
show=$(apt-cache "${apt_opts[@]}" show --no-all-versions "$pkg:$arch")
version=$(sed -n 's/^Version: //p' <<<"$show" | head -n 1)
deps=$(sed -n 's/^Depends: //p' <<<"$show" | head -n 1 | tr ',' '\n' | sed 's/^ *//; s/ .*//')
common=$(grep -E '^linux-headers-.*-common$' <<<"$deps" | head -n 1)
kbuild=$(grep -E '^linux-kbuild-' <<<"$deps" | head -n 1)
[[ -n $common && -n $kbuild ]] || { echo "kernel-headers: cannot read the dependencies of $pkg" >&2; exit 1; }
host=$(dpkg --print-architecture)
(cd "$cache/debs" &&
    apt-get "${apt_opts[@]}" -q download "$pkg:$arch=$version" "$common=$version" "$kbuild:$host=$version" \
        >"$aptdir/download.log" 2>&1) || {
    echo "kernel-headers: download of $pkg failed (see $aptdir/download.log)" >&2
    exit 77
}
root=$cache/trees/$series-$arch
mkdir -p "$root"
for deb in "$cache/debs/${pkg}_"*"_$arch.deb" "$cache/debs/${common}_"*".deb" "$cache/debs/${kbuild}_"*"_$host.deb"; do
    dpkg-deb -x "$deb" "$root"
done
[[ -d $tree ]] || { echo "kernel-headers: $tree missing after unpacking" >&2; exit 1; }
# The tree names its common part by its installed path.
sed -i "s|^include /usr/src/|include $root/usr/src/|" "$tree/Makefile"
echo "$tree"
