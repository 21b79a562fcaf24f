#!/usr/bin/env bash
# Builds the project into build/ (Release), first installing from Debian
# whatever this machine lacks. Usage: bash build.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake g++ make binutils libgtest-dev python3 python3-numpy python3-scipy python3-pytest)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build -j"$(nproc)"
