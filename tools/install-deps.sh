#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need that this
# machine lacks. As root it runs apt-get (update once, only when something
# is missing); otherwise it lists what is missing and leaves it at that.
set -euo pipefail

packages=(
    cmake make g++ gcc binutils
    g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
    libgtest-dev libgmock-dev googletest libbenchmark-dev librapidcheck-dev
    valgrind clang libclang-rt-14-dev
    qemu-user dwarves
)

if ! command -v dpkg >/dev/null; then
    echo "install-deps: no dpkg here; make sure these are installed: ${packages[*]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
    echo "install-deps: all packages present"
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing (run as root to install): ${missing[*]}"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
