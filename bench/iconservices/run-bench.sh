#!/usr/bin/env bash
# Builds and runs the IconServices rendering benchmark: the bridge, its floor and libvips's `vips thumbnail`,
# interleaved in one run. libvips is optional; without it that row reports that vips is missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if ! command -v vips >/dev/null 2>&1; then
  echo "note: vips is not installed (Debian package libvips-tools); the libvips row will be skipped" >&2
fi
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build/Release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/Release" -j3 --target bench_iconservices
exec "$root/build/Release/bench/iconservices/bench_iconservices" --benchmark_repetitions="${REPETITIONS:-3}" \
  --benchmark_enable_random_interleaving=true "$@"
