#!/usr/bin/env bash
# Load benchmark of the stand-in service's catalogue endpoints: wrk with 50
# connections on loopback, p50/p99 latency per endpoint. Not a test: it only
# reports (goal: p99 under 5 ms on a 2-core machine).
#   bench/devserver-wrk.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECS="${2:-10}"
BIN="$BUILD/devserver/velmora-devserver"
[[ -x $BIN ]] || { echo "no $BIN: build first (cmake --build $BUILD)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }

DATA="$(mktemp -d /tmp/velmora-bench.XXXXXX)"
OUT="$DATA/stdout"
"$BIN" --port 0 --data "$DATA/data" >"$OUT" 2>"$DATA/stderr" &
SRV=$!
trap 'kill $SRV 2>/dev/null || true; wait $SRV 2>/dev/null || true; rm -rf "$DATA"' EXIT
ORIGIN=""
for _ in $(seq 100); do
  ORIGIN="$(grep -om1 'http://127.0.0.1:[0-9]*' "$OUT" 2>/dev/null || true)"
  [[ -n $ORIGIN ]] && break
  sleep 0.1
done
[[ -n $ORIGIN ]] || { echo "the service did not start:" >&2; cat "$DATA/stderr" >&2; exit 1; }

PATHS=(
  "/api/anime/filter?size=15&page=0&in_rotate=true"
  "/api/anime/filter?size=15&page=0&uhd=true"
  "/api/anime/filter?size=15&page=0&score_start=7&status=ongoing&kind=tv"
  "/api/anime/filter?size=15&page=0&score_start=9"
  "/api/anime/ids?ids=7,3,12,1,20,5,9,14,30,41,2,8,16,22,33"
  "/api/anime/search?keyword=%D0%BA%D0%BB%D0%B8%D0%BD%D0%BE%D0%BA&limit=10&page=0"
  "/api/episodes/anime/1"
)

# wrk prints latencies as 812.00us, 1.20ms or 2.01s; this turns them into ms.
to_ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.2f", v}'; }

echo "machine load before the run: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the 2 cores shows up in p99)"
printf '%-72s %9s %9s %10s\n' "endpoint (wrk -t2 -c50 -d${SECS}s)" "p50 ms" "p99 ms" "req/s"
worst=0
for p in "${PATHS[@]}"; do
  res="$(wrk -t2 -c50 -d"${SECS}s" --latency "$ORIGIN$p")"
  p50="$(awk '$1=="50%"{print $2}' <<<"$res" | to_ms)"
  p99="$(awk '$1=="99%"{print $2}' <<<"$res" | to_ms)"
  rps="$(awk '/Requests\/sec/{print $2}' <<<"$res")"
  errs="$(grep -E 'Non-2xx|Socket errors' <<<"$res" || true)"
  printf '%-72s %9s %9s %10s\n' "${p:0:72}" "$p50" "$p99" "$rps"
  [[ -n $errs ]] && echo "  $errs"
  worst="$(awk -v a="$worst" -v b="$p99" 'BEGIN{print (b>a)?b:a}')"
done
echo "worst p99: ${worst} ms (goal: under 5 ms)"
