#!/usr/bin/env bash
# What the window costs a crawl: the same project of tens of thousands of
# items restarted from the beginning by crawl-bench (no window) and by the
# program `quarrion` on a virtual screen (Xvfb), turn about. The site is
# crawl-bench's generated documentation tree (N pages and N images) served by
# nginx on 127.0.0.1, eight connections, no delay. The window's time runs from
# the Restart key (F6) to the run's closing message, which comes up after the
# project was saved; crawl-bench's is the run's own time from start to end.
#
#   bench/window-bench.sh [--build DIR] [--pages N] [--runs R]
#
# DIR defaults to build/rel (a Release build with quarrion and crawl-bench),
# N to 10000, R to 3. Prints each run and the ratio of the medians.
#
# For an outside timer of whole processes the steps run apart:
#   bench/window-bench.sh --setup WORK [--build DIR] [--pages N]
#                                       site, server, project and screen stay up
#   bench/window-bench.sh --window WORK one run through the window
#   bench/window-bench.sh --bench WORK  one run of crawl-bench
#   bench/window-bench.sh --teardown WORK
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/rel
pages=10000
runs=3
step=all
work=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --pages) pages=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --setup | --window | --bench | --teardown) step=${1#--}; work=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "window-bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
bench=$build/bench/crawl-bench
program=$build/ui/quarrion
for f in "$bench" "$program"; do
  [ -x "$f" ] || { echo "window-bench: $f is missing (cmake -DCMAKE_BUILD_TYPE=Release; build quarrion crawl-bench)" >&2; exit 1; }
done
for tool in Xvfb xdotool nginx python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "window-bench: $tool is missing" >&2; exit 1; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
shown() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
wait_shown() {
  local end=$((SECONDS + $2))
  until shown "$1"; do
    [ $SECONDS -lt $end ] || { echo "window-bench: no window \"$1\"" >&2; return 1; }
    sleep 0.2
  done
}

# Site, nginx, the program's settings, the project (made by a first crawl,
# which also warms the caches) and the virtual screen; their ids go to WORK/state.
setup() {
  mkdir -p "$work"
  "$bench" --generate "$pages" --site "$work/site" >/dev/null
  local port
  port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
daemon off;
events { worker_connections 512; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$port; root $work/site; }
}
CONF
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  setsid "$nginx_bin" -c "$work/nginx.conf" </dev/null >/dev/null 2>&1 &
  echo "nginx_pid=$!" >"$work/state"
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  mkdir -p "$work/config" "$work/data"
  # Eight connections, no delay, no wizard.
  cat >"$work/config/user.reg" <<REG
QuarrionRegistry 1
key Software/Belvarro/Quarrion/Options
int NumConnection 8
int DownloadDelay 0
key Software/Belvarro/Quarrion/Setting
int ShowWizard 0
REG
  "$bench" --url "http://127.0.0.1:$port/index.html" --out "$work/mirror/site" --project "$work/site.ZJX" \
    --connections 8 --levels -1 >"$work/first.txt" 2>/dev/null
  echo "project: $(cat "$work/first.txt")"
  local display=:$((100 + RANDOM % 800))
  setsid Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  echo "xvfb_pid=$!" >>"$work/state"
  echo "display=$display" >>"$work/state"
  for _ in $(seq 100); do DISPLAY=$display xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
}

environment() {
  # shellcheck disable=SC1091
  . "$work/state"
  export QUARRION_CONFIG_DIR=$work/config XDG_DATA_HOME=$work/data DISPLAY=$display
}

# One restart of the project through the window; prints its seconds.
window_run() {
  environment
  ${WINDOW_BENCH_WRAP:-} "$program" /zjx "$work/site.ZJX" >"$work/quarrion.log" 2>&1 &
  local pid=$!
  wait_shown '^Quarrion - site$' 60
  xdotool search --onlyvisible --name '^Quarrion - site$' windowfocus
  local start end
  start=$(now)
  xdotool key F6
  wait_shown '^Quarrion$' 3600
  end=$(now)
  xdotool key Return
  xdotool search --onlyvisible --name '^Quarrion - site$' windowfocus
  xdotool key alt+f Up Return
  wait "$pid" || true
  python3 -c "print(f'{$end - $start:.2f}')"
}

# One restart of the same project by crawl-bench; prints its seconds.
bench_run() {
  environment
  "$bench" --open "$work/site.ZJX" --mode restart --connections 8 2>/dev/null | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'
}

teardown() {
  [ -f "$work/state" ] && . "$work/state"
  for pid in ${xvfb_pid:-} ${nginx_pid:-}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

case $step in
  setup) setup ;;
  window) window_run ;;
  bench) bench_run ;;
  teardown) teardown ;;
  all)
    work=$(mktemp -d /tmp/window-bench-XXXXXX)
    trap teardown EXIT
    setup
    ours=()
    window=()
    for i in $(seq "$runs"); do
      b=$(bench_run)
      w=$(window_run)
      ours+=("$b")
      window+=("$w")
      echo "run $i: crawl-bench ${b}s  window ${w}s"
    done
    python3 - "${ours[*]}" "${window[*]}" <<'PY'
import statistics, sys
b = [float(x) for x in sys.argv[1].split()]
w = [float(x) for x in sys.argv[2].split()]
mb, mw = statistics.median(b), statistics.median(w)
print(f"median: crawl-bench {mb:.2f}s  window {mw:.2f}s  window/crawl-bench = {mw / mb:.3f} ({(mw / mb - 1) * 100:+.1f}%)")
PY
    ;;
esac
