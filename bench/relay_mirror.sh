#!/bin/bash
# Mirrors a generated site of 80 pages and 80 images (160 files, the shape
# crawl-bench --generate makes) through latency-relay at each round trip given,
# with crawl-bench on 8 connections and with wget2 -m -k -p --max-threads=8,
# taking turns. Prints each run's wall time and the connections it opened.
#   bench/relay_mirror.sh BUILD_DIR [RUNS] [RTT_MS ...]    (defaults: 3 runs, 20 and 100 ms)
# BUILD_DIR holds bench/crawl-bench and bench/latency-relay (a Release build).
set -euo pipefail
build=$(cd "${1:?usage: relay_mirror.sh BUILD_DIR [RUNS] [RTT_MS ...]}" && pwd)
runs=${2:-3}
shift $(( $# >= 2 ? 2 : 1 ))
rtts=("$@")
[ ${#rtts[@]} -gt 0 ] || rtts=(20 100)
work=$(mktemp -d /tmp/relaymirrorXXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/site" <<'PY'
import os, sys
site = sys.argv[1]; n = 80
os.makedirs(site + "/img")
for i in range(n):
    page = f"<html><head><title>Page {i}</title></head><body>\n<h1>Page {i}</h1><img src=\"img/p{i}.gif\">\n"
    for j in (2 * i + 1, 2 * i + 2, i + 1, (i * 7 + 3) % n, i // 2):
        if j < n and j != i:
            page += f"<a href=\"{'index.html' if j == 0 else f'p{j}.html'}\">page {j}</a>\n"
    page += "<p>" + "x" * 400 + "</p></body></html>\n"
    open(f"{site}/{'index.html' if i == 0 else f'p{i}.html'}", "w").write(page)
    open(f"{site}/img/p{i}.gif", "wb").write(b"GIF89a" + bytes(((i * 31 + k * 7) & 0xFF) for k in range(1500)))
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

port=$(free_port)
user=""; [ "$(id -u)" = 0 ] && user="user root;"
cat > "$work/nginx.conf" <<CONF
$user
worker_processes 2; pid $work/nginx.pid; error_log $work/error.log; daemon off;
events { worker_connections 512; }
http { include /etc/nginx/mime.types; access_log off; keepalive_requests 1000;
  client_body_temp_path $work/b; proxy_temp_path $work/p; fastcgi_temp_path $work/f;
  uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  server { listen 127.0.0.1:$port; root $work/site; } }
CONF
nginx -c "$work/nginx.conf" & pids+=($!)
wait_port "$port"

# One run through a fresh relay: prints "seconds connections files".
run() {
  local rtt=$1 name=$2 out="$work/out-$2"
  rm -rf "$out" "$work/count"
  "$build/bench/latency-relay" --to "$port" --rtt "$rtt" --count "$work/count" > "$work/relay.out" &
  local relay=$!
  for _ in $(seq 100); do grep -q listening "$work/relay.out" 2>/dev/null && break; sleep 0.02; done
  local rport; rport=$(awk '/listening/{print $2}' "$work/relay.out")
  local url="http://127.0.0.1:$rport/index.html" start end
  start=$(date +%s.%N)
  if [ "$name" = quarrion ]; then
    "$build/bench/crawl-bench" --url "$url" --out "$out" --connections 8 --levels -1 > "$work/$name.log" 2>&1 || true
  else
    wget2 -m -k -p --max-threads=8 -q -P "$out" "$url" > "$work/$name.log" 2>&1 || true
  fi
  end=$(date +%s.%N)
  kill "$relay"; wait "$relay" 2>/dev/null || true
  local files; files=$(find "$out" -type f \( -name '*.html' -o -name '*.gif' \) | wc -l)
  echo "$(echo "$end - $start" | bc) $(cat "$work/count" 2>/dev/null || echo 0) $files"
}

for rtt in "${rtts[@]}"; do
  for i in $(seq "$runs"); do
    for name in quarrion wget2; do
      read -r s c f < <(run "$rtt" "$name")
      printf 'rtt=%sms run=%s %-8s seconds=%.2f connections=%s files=%s\n' "$rtt" "$i" "$name" "$s" "$c" "$f"
    done
  done
done
