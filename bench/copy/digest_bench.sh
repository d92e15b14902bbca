#!/usr/bin/env bash
# Checksum benchmarks, each measured side by side with its baseline in this
# run (the best of ROUNDS alternating rounds of each side):
#
#   bench/copy/digest_bench.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR must hold app/tavrel-copy and bench/copy/digest_bench. WORK_DIR
# (default BUILD_DIR/digest-bench) needs about 3 GiB free. Prints:
#   digest.throughput_ratio N  openssl dgst -sha256's time / Tavrel's hash of the
#                              same cached 1 GiB file, as a throughput ratio (bar >= 0.95)
#   digest.job_ratio N         a local 1 GiB job with --sha256 / the same job
#                              without a checksum                    (bar <= 1.05)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench_common.sh
source "$here/bench_common.sh"
bench_folders digest-bench "$@"
copy=$build/app/tavrel-copy
hash=$build/bench/copy/digest_bench
[[ -x $copy && -x $hash ]] || { echo "build tavrel-copy and digest_bench in $build first" >&2; exit 2; }
command -v openssl > /dev/null || { echo "openssl is missing" >&2; exit 2; }

bench_work

head -c $((1 << 30)) /dev/urandom > "$src"
cat "$src" > /dev/null
want=$(openssl dgst -sha256 -r "$src" | cut -c1-64)

openssl_time() {
  local t0 t1 got; t0=$(now)
  got=$(openssl dgst -sha256 -r "$src" | cut -c1-64)
  t1=$(now)
  [[ $got == "$want" ]] || { echo "openssl's checksum changed" >&2; exit 1; }
  elapsed "$t0" "$t1"
}

tavrel_hash_time() {
  local got took
  read -r got took < <("$hash" "$src" sha256)
  [[ $got == "$want" ]] || { echo "Tavrel's checksum differs from openssl's" >&2; exit 1; }
  echo "$took"
}

# job_time [ARGS...]: the file as four sources, 1024 KiB blocks.
job_time() {
  rm -rf "$out"; mkdir -p "$out"; sync
  local t0 t1; t0=$(now)
  "$copy" --data "$out" --events --pause 0 "$@" "$src" "$src" "$src" "$src" > "$work/driver.out"
  t1=$(now)
  grep -q '^end complete$' "$work/driver.out" || { echo "tavrel-copy did not complete" >&2; exit 1; }
  if [[ $# -gt 0 ]]; then
    grep -q "^verified sha256:$want given$" "$work/driver.out" ||
      { echo "tavrel-copy did not verify the file" >&2; exit 1; }
  fi
  cmp -s "$src" "$out/source.bin" || { echo "tavrel-copy result differs" >&2; exit 1; }
  elapsed "$t0" "$t1"
}

best_openssl=1e9 best_hash=1e9
for ((i = 0; i < rounds; i++)); do
  best_openssl=$(min "$best_openssl" "$(openssl_time)")
  best_hash=$(min "$best_hash" "$(tavrel_hash_time)")
done
echo "# sha256 of 1 GiB: openssl ${best_openssl}s, Tavrel ${best_hash}s" >&2
echo "digest.throughput_ratio $(awk -v o="$best_openssl" -v t="$best_hash" 'BEGIN { printf "%.3f", o / t }')"

best_plain=1e9 best_checked=1e9
for ((i = 0; i < rounds; i++)); do
  best_plain=$(min "$best_plain" "$(job_time)")
  best_checked=$(min "$best_checked" "$(job_time --sha256 "$want")")
done
echo "# 1 GiB job: without a checksum ${best_plain}s, with --sha256 ${best_checked}s" >&2
echo "digest.job_ratio $(awk -v c="$best_checked" -v p="$best_plain" 'BEGIN { printf "%.3f", c / p }')"
