#!/usr/bin/env bash
# Runs the on-device engine benchmark on a synthetic model whose encoder carries about
# <megabytes> MB of weights (default 40), made in a temporary folder for this run only.
#   tools/bench_local_engine_heavy.sh [megabytes] [benchmark arguments…]
set -euo pipefail
cd "$(dirname "$0")/.."
megabytes="${1:-40}"
shift || true
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 tools/make_synthetic_transducer.py --encoder-mb "$megabytes" "$dir"
ls -l "$dir"
TALVENOR_BENCH_MODEL_DIR="$dir" build/dev/bench/local_engine_bench "$@"
