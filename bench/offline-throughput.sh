#!/usr/bin/env bash
# Download throughput on loopback: the app's downloader (libsoup on its worker
# thread, files written and renamed one by one) against curl fetching the same
# files one after another. Goal: the app at least 0.8 × curl.
#   bench/offline-throughput.sh [BUILD_DIR] [RUNS]
set -euo pipefail
BUILD="${1:-build}"
RUNS="${2:-5}"
TMP="$(mktemp -d)"
trap 'kill "$SRV" 2>/dev/null || true; rm -rf "$TMP"' EXIT

"$BUILD/devserver/velmora-devserver" --port 0 --data "$TMP/data" --media "$BUILD/media" > "$TMP/port" 2> "$TMP/log" &
SRV=$!
for _ in $(seq 100); do grep -q listening "$TMP/port" && break; sleep 0.1; done
ORIGIN="$(sed -n 's/^listening on //p' "$TMP/port")"
URL="$ORIGIN/media/hls/e1/1080.m3u8"
SEGMENTS=$(curl -s "$URL" | grep -v '^#' | sed "s|^|$ORIGIN/media/hls/e1/|")

LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
app=(); ref=()
for run in $(seq "$RUNS"); do
  rm -rf "$TMP/app" "$TMP/curl"; mkdir -p "$TMP/curl"
  read -r bytes secs < <("$BUILD/host/velmora-offline-fetch" "$URL" "$TMP/app")
  app+=("$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / s / 1048576 }')")
  start=$(date +%s.%N)
  # One curl for all files: one connection, one file after another.
  args=(-s -o "$TMP/curl/index.m3u8" "$URL"); n=0
  for s in $SEGMENTS; do args+=(-o "$TMP/curl/$((n++)).ts" "$s"); done
  curl "${args[@]}"
  end=$(date +%s.%N)
  cbytes=$(du -sb "$TMP/curl" | cut -f1)
  ref+=("$(awk -v b="$cbytes" -v s="$(echo "$end - $start" | bc)" 'BEGIN { printf "%.1f", b / s / 1048576 }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
A=$(median "${app[@]}"); C=$(median "${ref[@]}")
echo "app  MiB/s: ${app[*]}  median $A"
echo "curl MiB/s: ${ref[*]}  median $C"
awk -v a="$A" -v c="$C" 'BEGIN { printf "ratio app/curl: %.2f (goal ≥ 0.8)\n", a / c }'
# The machine may be shared: the load beside the figures.
echo "load average: $LOAD_BEFORE before, $(cut -d' ' -f1-3 /proc/loadavg) after"
