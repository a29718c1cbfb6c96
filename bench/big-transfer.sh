#!/bin/bash
# One big file over HTTP and FTP at the speed of the link: a file of random bytes
# (1 GiB by default) linked from a page, served on 127.0.0.1 by nginx and by
# pyftpdlib, fetched by crawl-bench and by wget2 (HTTP) or curl (FTP), the runs
# alternating, each copy checked byte for byte against the served file.
#
#   bench/big-transfer.sh [--size-mib N] [--runs N] [--crawl-bench PATH]
#       sets everything up, runs the comparison, prints the times, tears down
#   bench/big-transfer.sh --serve DIR [--size-mib N]
#       only sets up DIR (file, page, both servers) and prints the addresses and
#       commands, for timing them with any other tool; --stop DIR ends the servers
#
# Needs nginx (nginx-light), python3-pyftpdlib, wget2 and curl. Build crawl-bench
# in release mode for figures that mean anything (cmake -DCMAKE_BUILD_TYPE=Release).
set -euo pipefail

size_mib=1024
runs=3
serve_dir=""
stop_dir=""
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
crawl_bench="$here/../build/rel/bench/crawl-bench"

while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib) size_mib="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --crawl-bench) crawl_bench="$2"; shift 2 ;;
    --serve) serve_dir="$2"; shift 2 ;;
    --stop) stop_dir="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

stop_servers() {
  local dir="$1"
  for pidfile in "$dir/nginx.pid" "$dir/ftpd.pid"; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

setup() {
  local dir="$1"
  mkdir -p "$dir/site" "$dir/body" "$dir/proxy" "$dir/fastcgi" "$dir/uwsgi" "$dir/scgi"
  if [ "$(stat -c %s "$dir/site/big.bin" 2>/dev/null || echo 0)" != "$((size_mib * 1048576))" ]; then
    head -c "$((size_mib * 1048576))" /dev/urandom > "$dir/site/big.bin"
  fi
  echo '<html><body><a href="big.bin">the file</a></body></html>' > "$dir/site/index.html"
  http_port=$(free_port)
  ftp_port=$(free_port)
  cat > "$dir/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon on;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:$http_port; root $dir/site; }
}
EOF
  nginx -c "$dir/nginx.conf"
  /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$ftp_port" -d "$dir/site" > "$dir/ftpd.log" 2>&1 &
  echo $! > "$dir/ftpd.pid"
  wait_port "$http_port"
  wait_port "$ftp_port"
  echo "$http_port" > "$dir/http.port"
  echo "$ftp_port" > "$dir/ftp.port"
}

# The commands each side runs; every one leaves its copy in $dir/out/<name>.
quarrion_http() { rm -rf "$dir/out/q"; "$crawl_bench" --url "http://127.0.0.1:$http_port/index.html" --out "$dir/out/q" --connections 1 --levels 1 > /dev/null 2>&1; }
quarrion_ftp() { rm -rf "$dir/out/q"; "$crawl_bench" --url "ftp://127.0.0.1:$ftp_port/big.bin" --out "$dir/out/q" --connections 1 --levels 0 > /dev/null 2>&1; }
wget2_http() { rm -f "$dir/out/w"; wget2 -q -O "$dir/out/w" "http://127.0.0.1:$http_port/big.bin"; }
curl_ftp() { rm -f "$dir/out/w"; curl -s -o "$dir/out/w" "ftp://127.0.0.1:$ftp_port/big.bin"; }

check_copy() {
  local copy
  copy=$(find "$dir/out/$1" -name big.bin -o -name w -type f | head -1)
  cmp -s "$copy" "$dir/site/big.bin" || { echo "copy $copy differs from the served file" >&2; exit 1; }
}

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

if [ -n "$stop_dir" ]; then
  stop_servers "$stop_dir"
  exit 0
fi

if [ -n "$serve_dir" ]; then
  dir="$(cd "$(dirname "$serve_dir")" && pwd)/$(basename "$serve_dir")"
  mkdir -p "$dir/out"
  setup "$dir"
  echo "http://127.0.0.1:$http_port/index.html  (page)  http://127.0.0.1:$http_port/big.bin  (file)"
  echo "ftp://127.0.0.1:$ftp_port/big.bin"
  echo "stop with: $0 --stop $dir"
  exit 0
fi

[ -x "$crawl_bench" ] || { echo "no crawl-bench at $crawl_bench" >&2; exit 2; }
dir=$(mktemp -d /dev/shm/bigxfer.XXXXXX 2>/dev/null || mktemp -d)
trap 'stop_servers "$dir"; rm -rf "$dir"' EXIT
mkdir -p "$dir/out"
setup "$dir"
echo "file: ${size_mib} MiB; runs alternate; seconds of each whole run"
for pair in "quarrion_http wget2_http q w" "quarrion_ftp curl_ftp q w"; do
  set -- $pair
  a=(); b=()
  for _ in $(seq "$runs"); do
    a+=("$(seconds "$1")"); check_copy "$3"
    b+=("$(seconds "$2")"); check_copy "$4"
  done
  echo "$1: ${a[*]}"
  echo "$2: ${b[*]}"
done
