# Sourced by the copy benchmarks: their folders and timing helpers.
#
#   bench_folders NAME "$@"  BUILD_DIR [WORK_DIR] from the command line: sets
#                            build (a full path) and work (WORK_DIR, default
#                            BUILD_DIR/NAME, not made yet)
#   bench_work               makes work and removes it, with everything in it,
#                            at exit; sets src, out and rounds (ROUNDS, default 5)

bench_folders() {
  local name=$1
  shift
  build=${1:?usage: $(basename "$0") BUILD_DIR [WORK_DIR]}
  build=$(cd "$build" && pwd)
  work=${2:-$build/$name}
}

bench_work() {
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  trap 'rm -rf "$work"' EXIT
  src=$work/source.bin
  out=$work/out
  rounds=${ROUNDS:-5}
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
