#!/usr/bin/env bash
# Builds and runs the consumer project (consumer/) the way another project
# uses kdsearch, in a temporary folder that is removed whatever the outcome.
#   package BUILD_DIR CC CXX       installs BUILD_DIR into a prefix, moves the
#       prefix (nothing may depend on where it was put), builds the consumer
#       against it with find_package and with pkg-config, runs both and the
#       installed tool's demo; each must load the installed libraries and
#       module only.
#   subdirectory SOURCE_DIR CC CXX adds the sources with add_subdirectory
#       (a debug build, which compiles fastest) and runs the consumer.
set -euo pipefail
mode=$1 from=$(cd "$2" && pwd) cc=$3 cxx=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kdsearch-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
compilers=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
# The tool's own run must not be steered to another module.
unset KDSEARCH_MODULE

# Runs a program from / and checks that the five of kdsearch it loads (four
# libraries and the module) all come from under the folder given.
runLoadingFrom() {
  local folder=$1 loaded
  shift
  (cd / && LD_DEBUG=files "$@" 2>"$work/loaded")
  loaded=$(sed -nE 's/.*calling init: (.*(libkv|libkvcall|libqltamsel_res|libkdtools|kdtreesearcher)\.so)$/\1/p' \
    "$work/loaded" | sort -u)
  if [ "$(echo "$loaded" | wc -l)" -ne 5 ] || echo "$loaded" | grep -qv "^$folder/"; then
    echo "$1 was to load kdsearch's four libraries and module from $folder, but loaded:" $loaded
    exit 1
  fi
}

case $mode in
package)
  cmake --install "$from" --prefix "$work/installed" >/dev/null
  mv "$work/installed" "$work/prefix"
  pcFile=$(find "$work/prefix" -name kdsearch.pc)
  PKG_CONFIG_PATH=$(dirname "$pcFile") cmake -S "$here/consumer" -B "$work/build" "${compilers[@]}" \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$work/build" -j4 >/dev/null
  runLoadingFrom "$work/prefix" "$work/build/searchThroughPackage"
  runLoadingFrom "$work/prefix" "$work/build/searchThroughPkgConfig"
  runLoadingFrom "$work/prefix" "$work/prefix/bin/kdsearch" demo --threads 2 --no-progress >/dev/null
  echo "the installed tool's demo passed on the installed module"
  ;;
subdirectory)
  cmake -S "$here/consumer" -B "$work/build" "${compilers[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DKDSEARCH_SOURCE_DIR="$from" >/dev/null
  cmake --build "$work/build" -j4 >/dev/null
  runLoadingFrom "$work/build" "$work/build/searchThroughSubdirectory"
  ;;
*)
  echo "usage: consumerBuild.sh package|subdirectory DIR CC CXX" >&2
  exit 2
  ;;
esac
