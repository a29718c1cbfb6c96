#!/bin/bash
# Mirrors a documentation tree served by nginx on 127.0.0.1 (an ephemeral
# port) with crawl-bench on 8 connections and with wget2 -m -k -p
# --max-threads=8, taking turns (quarrion, wget2, quarrion, ...), and prints
# each run's wall seconds, peak memory and files saved, then the medians and
# the ratios quarrion/wget2. On a shared machine only the ratios of runs taken
# in turn mean much.
#   bench/doc-mirror.sh BUILD_DIR [DOC_ROOT] [RUNS]
# BUILD_DIR holds bench/crawl-bench (a Release build). DOC_ROOT defaults to the
# libstdc++ HTML tree of Debian's libstdc++-12-doc; RUNS defaults to 3.
# DOC_ROOT may name several trees with ":" between them: they are served as
# one site whose start page links to each tree's index.html, which makes a
# real site of tens of thousands of pages out of a few packages, e.g.
#   /usr/share/doc/openjdk-17-jre-headless/api:/usr/share/doc/libdeal.ii-doc/html:/usr/share/doc/gcc-12-base/libstdc++
# (openjdk-17-doc, libdeal.ii-doc, libstdc++-12-doc).
# SERVE=1 only serves DOC_ROOT, prints its start address and waits until killed
# (to time the two programs with a tool of one's own).
set -euo pipefail
build=$(cd "${1:?usage: doc-mirror.sh BUILD_DIR [DOC_ROOT] [RUNS]}" && pwd)
roots=${2:-/usr/share/doc/gcc-12-base/libstdc++}
runs=${3:-3}
[ -x "$build/bench/crawl-bench" ] || { echo "doc-mirror: no $build/bench/crawl-bench" >&2; exit 2; }
IFS=: read -r -a trees <<< "$roots"
for tree in "${trees[@]}"; do
  [ -f "$tree/index.html" ] || { echo "doc-mirror: $tree has no index.html" >&2; exit 2; }
done
work=$(mktemp -d /tmp/docmirrorXXXXXX)
if [ "${#trees[@]}" = 1 ]; then
  root=$(cd "${trees[0]}" && pwd)
else
  # Each tree behind a link of its own (nginx follows them), under a start page.
  root="$work/site"
  mkdir "$root"
  { echo '<!DOCTYPE html><html><head><title>Documentation</title></head><body><ul>'
    i=0
    for tree in "${trees[@]}"; do
      i=$((i + 1))
      ln -s "$(cd "$tree" && pwd)" "$root/t$i"
      echo "<li><a href=\"t$i/index.html\">$(basename "$tree")</a></li>"
    done
    echo '</ul></body></html>'; } > "$root/index.html"
fi
nginx_pid=""
cleanup() {
  [ -z "$nginx_pid" ] || { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

port=$(free_port)
user=""; [ "$(id -u)" = 0 ] && user="user root;"
cat > "$work/nginx.conf" <<CONF
$user
worker_processes 2; pid $work/nginx.pid; error_log $work/error.log; daemon off;
events { worker_connections 512; }
http { include /etc/nginx/mime.types; access_log off; keepalive_requests 100000;
  client_body_temp_path $work/b; proxy_temp_path $work/p; fastcgi_temp_path $work/f;
  uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  server { listen 127.0.0.1:$port; root $root; } }
CONF
nginx -c "$work/nginx.conf" & nginx_pid=$!
wait_port "$port" || { echo "doc-mirror: nginx did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/index.html"

if [ -n "${SERVE:-}" ]; then
  echo "$url"
  wait "$nginx_pid"
  exit 0
fi

# One run: prints "seconds peak_kb files".
run() {
  local name=$1 out="$work/out-$1"
  rm -rf "$out"
  if [ "$name" = quarrion ]; then
    /usr/bin/time -f '%e %M' -o "$work/time" \
      "$build/bench/crawl-bench" --url "$url" --out "$out" --connections 8 --levels -1 > "$work/$name.log" 2>&1 || true
  else
    /usr/bin/time -f '%e %M' -o "$work/time" \
      wget2 -m -k -p --max-threads=8 -q -P "$out" "$url" > "$work/$name.log" 2>&1 || true
  fi
  # A program that saved nothing leaves no folder: that is 0 files, not a failed bench.
  local files=0; [ -d "$out" ] && files=$(find "$out" -type f | wc -l)
  rm -rf "$out"
  echo "$(tail -n 1 "$work/time") $files"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$work/ratios"
for i in $(seq "$runs"); do
  read -r qs qm qf < <(run quarrion)
  read -r ws wm wf < <(run wget2)
  printf 'run=%s quarrion seconds=%s peak_kb=%s files=%s | wget2 seconds=%s peak_kb=%s files=%s\n' \
    "$i" "$qs" "$qm" "$qf" "$ws" "$wm" "$wf"
  echo "$qs $ws $qm $wm" >> "$work/ratios"
done
awk '{ print $1 / $2 }' "$work/ratios" | median | xargs printf 'median time ratio quarrion/wget2: %.2f\n'
awk '{ print $3 / $4 }' "$work/ratios" | median | xargs printf 'median peak memory ratio quarrion/wget2: %.2f\n'
