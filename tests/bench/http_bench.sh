#!/usr/bin/env bash
# HTTP figures of the service, side by side with nginx serving the same bytes, both in
# one throw-away namespace (its own loopback). Run as root:
#   tests/bench/http_bench.sh path/to/networkdiagnostic
# Prints: start to first answered request, resident memory idle and after 10,000
# requests, and /list-api requests per second with wrk (64 connections), interleaved pairs of 5 s runs.
set -euo pipefail
BIN=$(realpath "$1")
NS=ndbench$$
TMP=$(mktemp -d)
chmod 755 "$TMP"  # nginx's workers read from here as an unprivileged user
cleanup() {
  ip netns pids "$NS" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns delete "$NS" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
inns() { ip netns exec "$NS" "$@"; }

start=$(date +%s%N)
inns "$BIN" 2>"$TMP/svc.log" &
until inns curl -sf -o /dev/null http://127.0.0.1:8000/list-api; do sleep 0.001; done
end=$(date +%s%N)
echo "start to first answer: $(( (end - start) / 1000000 )) ms"
pid=$(inns pgrep -f "$BIN" | head -1)
rss() { awk '/VmRSS/ {print $2 " kB"}' /proc/"$1"/status; }
echo "resident memory idle: $(rss "$pid")"
inns curl -s http://127.0.0.1:8000/list-api > "$TMP/list-api"
for _ in $(seq 10); do inns sh -c 'for i in $(seq 1000); do echo "url = \"http://127.0.0.1:8000/list-api\""; echo "output = \"/dev/null\""; done' > "$TMP/urls"; inns curl -s -K "$TMP/urls" -o /dev/null; done
echo "resident memory after 10,000 requests: $(rss "$pid")"

cat > "$TMP/nginx.conf" <<CONF
worker_processes 1;
pid $TMP/nginx.pid;
error_log $TMP/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:8080;
    location = /list-api { default_type "text/plain; charset=utf-8"; alias $TMP/list-api; }
  }
}
CONF
inns nginx -c "$TMP/nginx.conf" -g 'daemon off;' &
for _ in $(seq 100); do inns curl -sf -o /dev/null http://127.0.0.1:8080/list-api && break; sleep 0.05; done
inns curl -sf -o /dev/null http://127.0.0.1:8080/list-api || { cat "$TMP/nginx-error.log"; exit 1; }

# Interleaved pairs (A B, B A, ...), so that load from elsewhere on the machine falls on
# both sides alike; the ratio of each pair is kept and their median printed.
PAIRS=${PAIRS:-8}
wrk_rps() { inns wrk -t2 -c64 -d5s "$1" | awk '/Requests\/sec/ {print $2}'; }
ratios=()
ours_all=()
theirs_all=()
for i in $(seq "$PAIRS"); do
  if (( i % 2 )); then
    o=$(wrk_rps http://127.0.0.1:8000/list-api); t=$(wrk_rps http://127.0.0.1:8080/list-api)
  else
    t=$(wrk_rps http://127.0.0.1:8080/list-api); o=$(wrk_rps http://127.0.0.1:8000/list-api)
  fi
  ours_all+=("$o"); theirs_all+=("$t"); ratios+=("$(awk "BEGIN {printf \"%.3f\", $o/$t}")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {print lo "-" hi}'; }
echo "/list-api requests/s: ours $(median "${ours_all[@]}"), nginx (1 worker) $(median "${theirs_all[@]}"), ratio ours/nginx $(median "${ratios[@]}") (range $(range "${ratios[@]}"), $PAIRS interleaved pairs of 5 s)"
