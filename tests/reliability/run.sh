#!/usr/bin/env bash
# The reliability job: the whole test suite under AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer, the concurrent-calls test and
# the tree builder's and the block search's tests under ThreadSanitizer, and
# the module's fuzz target for a bounded time.
# Any sanitizer report, failed test or fuzz finding fails the job. Installs
# clang 14 and its runtime from Debian when they are missing.
#   KV_FUZZ_SECONDS  fuzzing time in seconds (default 60)
# Usage, from anywhere: bash tests/reliability/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=$(nproc)
fuzzSeconds=${KV_FUZZ_SECONDS:-60}
started=$SECONDS

bash install-packages.sh clang-14 libclang-rt-14-dev cmake make libgtest-dev python3 python3-numpy python3-pytest

# Sanitizer reports end the process with a failure instead of being logged and passed over.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=report_objects=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The peer benchmark is left out: its agreement check runs in the plain build,
# and the peers' own code is not ours to sanitize.
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_BENCH=OFF)
step() { echo "== $* ($((SECONDS - started)) s)"; }

# One build serves the tests and the fuzzer: instrumented for coverage too,
# which costs the tests little and saves a third build. The vptr check is
# left out: it needs the host's message classes' type information inside the
# array library, which a host library never links.
step "address, undefined and leak sanitizer build"
cmake -S . -B build-asan "${clang[@]}" -DKV_FUZZ=ON \
  "-DKV_SANITIZE=address,undefined;-fno-sanitize=vptr" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build-asan -j"$jobs" >/dev/null

step "test suite under address, undefined and leak sanitizers"
ctest --test-dir build-asan --output-on-failure -LE python -j"$jobs"
build-asan/tests/reliability/faultSweepTest | grep '^fault sweep:'

step "thread sanitizer build (concurrent calls, the tree builder's threads, the block search's threads)"
cmake -S . -B build-tsan "${clang[@]}" -DKV_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target concurrentCallsTest kdTreeBuilderTest blockSearchTest >/dev/null
build-tsan/tests/reliability/concurrentCallsTest
build-tsan/tests/tools/blockSearchTest
# (The builder's failure test replaces operator new, which this runtime does
# not allow; it runs under the address sanitizer above.)
build-tsan/tests/tools/kdTreeBuilderTest

step "fuzzing for ${fuzzSeconds} s"
work=build-asan/fuzz
rm -rf "$work"
mkdir -p "$work/corpus" "$work/findings"
# New inputs go to the scratch corpus; the committed seeds are only read.
# A finding is written to $work/findings/ and fails the job.
build-asan/tests/fuzz/searchFuzzer -max_total_time="$fuzzSeconds" -max_len=1024 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" tests/fuzz/corpus 2>"$work/log" || {
  tail -n 60 "$work/log"
  echo "fuzzing found a fault; the input is in $work/findings/"
  exit 1
}
grep -E '^(stat::number_of_executed_units|stat::new_units_added)|^search fuzzer:' "$work/log"
echo "corpus after fuzzing: $(ls "$work/corpus" | wc -l) new inputs beside $(ls tests/fuzz/corpus | wc -l) seeds"

step "reliability job passed"
