#!/usr/bin/env bash
# Builds the project into build/ (Release), first installing from Debian
# whatever this machine lacks. Usage: bash build.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")"

# The peers of the benchmarks (libnanoflann-dev, libflann-dev, liblz4-dev,
# python3-pykdtree) come too: the test suite runs their agreement checks; so do
# pkg-config and Python's venv, pip, setuptools, wheel and build, for the tests of
# installing (tests/install), and Dask (python3-dask, python3-distributed,
# python3-psutil), for the sharded tree on a local cluster.
bash install-packages.sh cmake g++ make binutils libgtest-dev python3 python3-numpy python3-scipy \
  python3-pytest libnanoflann-dev libflann-dev liblz4-dev python3-pykdtree pkg-config python3-venv \
  python3-pip python3-setuptools python3-wheel python3-build python3-dask python3-distributed \
  python3-psutil

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build -j"$(nproc)"
