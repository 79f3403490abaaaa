#!/usr/bin/env bash
# Installs the Debian packages kestrel needs that are missing (sudo when not root).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libunicorn-dev libcli11-dev libtomlplusplus-dev libboost-context-dev libre2-dev nlohmann-json3-dev
  clang-14 libclang-rt-14-dev lld-14 clang-format
  sigrok-cli picocom python3 python3-serial python3-matplotlib gdb-multiarch zip unzip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "kestrel: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
