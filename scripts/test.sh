#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs the whole suite twice: once
# as built for use, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build() { # folder, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREMOTESQL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" --parallel 2 >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; return 1; }
}

# A throwaway PostgreSQL cluster for the tests that run against a real server; they skip,
# saying why, when it cannot start.
source scripts/pg-test-cluster.sh
pg_test_cluster_start || echo "test: no PostgreSQL server; its tests will skip"
trap pg_test_cluster_stop EXIT

status=0
build build
(cd build && ctest --output-on-failure -j2) || status=1

build build-sanitize -DREMOTESQL_SANITIZE=ON
pg_test_cluster_reset || echo "test: the PostgreSQL database could not be made afresh"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure -j2) || status=1

exit $status
