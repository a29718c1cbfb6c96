#!/usr/bin/env bash
# What the window costs a crawl: the same project restarted from the beginning
# by crawl-bench (no window) and by the program `quarrion` on a virtual screen
# (Xvfb), turn about, eight connections, no delay, the site served by nginx on
# 127.0.0.1. The window's time runs from the Restart key (F6) to the run's
# closing message, which comes up after the project was saved; crawl-bench's
# is the run's own time from start to end.
#
# The site is by default shaped like a real documentation tree: about N files
# (default 30000; a tenth of the pages with a picture of their own) in folders
# five to eight levels deep, each page linking to its children, its parent,
# its neighbours and the top sections, names of 40 to 80 characters. A run
# opens every page that gained links, so the content tree ends up deep, wide
# and fully expanded. --flat serves crawl-bench's own generated site instead
# (N/2 pages two folders down and N/2 images, short names).
#
# While the window runs, a person's key is timed: once a second Alt+H goes to
# the named main window and the time until the Help menu is up is taken, then
# Escape closes it; each run prints the median and the largest of these.
# --a11y runs the window with the accessibility bridge on, as a screen-reader
# user has it: an accessibility bus of its own (dbus-run-session and
# at-spi-bus-launcher) and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
#
#   bench/window-bench.sh [--build DIR] [--files N] [--flat] [--a11y] [--runs R]
#
# DIR defaults to build/rel (a Release build with quarrion and crawl-bench),
# R to 3. Prints each run and the ratio of the medians.
#
# For an outside timer of whole processes the steps run apart:
#   bench/window-bench.sh --setup WORK [--build DIR] [--files N] [--flat]
#                                       site, server, project and screen stay up
#   bench/window-bench.sh --window WORK [--a11y]  one run through the window
#   bench/window-bench.sh --bench WORK  one run of crawl-bench
#   bench/window-bench.sh --teardown WORK
#
# What the bench needs on the machine (none of it is needed by the program):
# Xvfb, xdotool, xwininfo, nginx, python3, and for --a11y dbus-run-session and
# /usr/libexec/at-spi-bus-launcher (Debian: xvfb xdotool x11-utils nginx
# python3 dbus-daemon at-spi2-core).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/rel
files=30000
shape=docs
a11y=0
runs=3
step=all
work=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --flat) shape=flat; shift ;;
    --a11y) a11y=1; shift ;;
    --runs) runs=$2; shift 2 ;;
    --setup | --window | --bench | --teardown) step=${1#--}; work=$2; shift 2 ;;
    -h|--help) sed -n '2,38p' "$0"; exit 0 ;;
    *) echo "window-bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
bench=$build/bench/crawl-bench
program=$build/ui/quarrion
for f in "$bench" "$program"; do
  [ -x "$f" ] || { echo "window-bench: $f is missing (cmake -DCMAKE_BUILD_TYPE=Release; build quarrion crawl-bench)" >&2; exit 1; }
done
needed=(Xvfb xdotool xwininfo nginx python3)
[ "$a11y" = 1 ] && needed+=(dbus-run-session /usr/libexec/at-spi-bus-launcher)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "window-bench: $tool is missing" >&2; exit 1; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
# A window of that name is up, menus left out (they have the program's name too).
shown() {
  local w
  for w in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
    xwininfo -id "$w" | grep -q 'Override Redirect State: no' && return 0
  done
  return 1
}
wait_shown() {
  local end=$((SECONDS + $2))
  until shown "$1"; do
    [ $SECONDS -lt $end ] || { echo "window-bench: no window \"$1\"" >&2; return 1; }
    sleep 0.2
  done
}

# A documentation tree of about $2 files in $1 (see the header).
docs_site() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(38)
words = ("iterator adapter collection hash map entry borrow checker lifetime trait object "
         "generic associated type closure capture async runtime future pinning unsafe pointer "
         "slice vector string formatting module visibility macro declarative procedural error "
         "handling result option pattern matching ownership reference smart counted interior "
         "mutability concurrency thread channel mutex atomic ordering memory layout allocator "
         "primitive integer overflow floating conversion display debug clone copy default "
         "comparison equality operator overloading deref drop sized dynamic dispatch").split()

def name(taken, ext):
    while True:
        want = rng.randint(40, 80) - len(ext)
        parts = []
        while len("-".join(parts)) < want:
            parts.append(rng.choice(words))
        n = "-".join(parts)[:want].rstrip("-") + ext
        if n not in taken and len(n) >= 40:
            taken.add(n)
            return n

# pages: [folder, file, parent, children, depth]; images: (folder, file, page showing it)
pages = [["", "index.html", -1, [], 0]]
images = []

def grow(top, top_share):
    # share = the files to put below the page (itself not counted)
    todo = [(top, top_share)]
    while todo:
        i, share = todo.pop()
        depth = pages[i][4]
        folder = pages[i][0] + ("" if i == 0 else pages[i][1][:-5] + "/")
        taken = set()
        count = share if depth >= 7 else min(share, rng.randint(3, 12))
        if count <= 0:
            continue
        left = share - count
        cuts = [0] + sorted(int(left * rng.random()) for _ in range(count - 1)) + [left]
        for a, b in zip(cuts, cuts[1:]):
            s = b - a
            if s > 0 and rng.random() < 0.1:
                images.append((folder, name(taken, ".png"), i))
                s -= 1
            pages.append([folder, name(taken, ".html"), i, [], depth + 1])
            pages[i][3].append(len(pages) - 1)
            if s > 0:
                todo.append((len(pages) - 1, s))

grow(0, total - 2)  # the start page and the style sheet are two more
filler = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
          "incididunt ut labore et dolore magna aliqua. ")
path = lambda i: pages[i][0] + pages[i][1]
href = lambda frm, to: os.path.relpath(path(to), pages[frm][0] or ".")
title = lambda i: pages[i][1][:-5]
tops = pages[0][3]
shows = {}
for folder, file, page in images:
    shows.setdefault(page, []).append(folder + file)
for i, (folder, file, parent, children, depth) in enumerate(pages):
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    up = "../" * depth
    out = ['<!DOCTYPE html>\n<html><head><title>%s</title>'
           '<link rel="stylesheet" href="%sstatic/rustdoc.css"></head><body>\n' % (title(i), up),
           '<nav><a href="%sindex.html">Home</a>' % up]
    out += [' <a href="%s">%s</a>' % (href(i, t), title(t)) for t in tops]
    if parent >= 0:
        out.append(' <a href="%s">Up</a>' % href(i, parent))
        siblings = pages[parent][3]
        k = siblings.index(i)
        out += [' <a href="%s">%s</a>' % (href(i, siblings[j]), title(siblings[j]))
                for j in (k - 1, k + 1) if 0 <= j < len(siblings)]
    out.append('</nav>\n<h1>%s</h1>\n' % title(i))
    out += ['<img src="%s" alt="figure">\n' % os.path.relpath(img, folder or ".") for img in shows.get(i, [])]
    text = filler * rng.randint(40, 150)
    per = max(1, len(text) // (len(children) + 1))
    out.append("<p>" + text[:per] + "</p>\n<ul>\n")
    out += ['<li><a href="%s">%s</a> %s</li>\n' % (href(i, c), title(c), text[per * (n + 1):per * (n + 2)])
            for n, c in enumerate(children)]
    out.append("</ul></body></html>\n")
    with open(os.path.join(root, path(i)), "w") as f:
        f.write("".join(out))
for folder, file, page in images:
    with open(os.path.join(root, folder, file), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + bytes((page * 31 + b * 7) & 0xFF for b in range(1500)))
os.makedirs(os.path.join(root, "static"), exist_ok=True)
with open(os.path.join(root, "static", "rustdoc.css"), "w") as f:
    f.write("body { font-family: sans-serif; }\n")
depths = sorted(p[4] for p in pages)
print("site: %d files (%d pages, %d pictures), folders up to %d deep, half the pages %d or more"
      % (len(pages) + len(images) + 1, len(pages), len(images), depths[-1], depths[len(depths) // 2]))
PY
}

# Site, nginx, the program's settings, the project (made by a first crawl,
# which also warms the caches) and the virtual screen; their ids go to WORK/state.
setup() {
  mkdir -p "$work"
  if [ "$shape" = docs ]; then
    docs_site "$work/site" "$files"
  else
    "$bench" --generate $((files / 2)) --site "$work/site" >/dev/null
  fi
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
  "$bench" --url "http://127.0.0.1:$port/index.html" --out "$work/mirror/site" --project "$work/mirror/site.ZJX" \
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

# Until WORK/run-over exists: once a second Alt+H to the named window, and the
# seconds until a new menu window (one the window manager is not asked about)
# is up; then Escape and a wait until it is gone. Prints the count, median and
# largest.
key_probe() {
  python3 - "$work" <<'PY'
import os, statistics, subprocess, sys, time
work = sys.argv[1]
over = lambda: os.path.exists(os.path.join(work, "run-over"))
def tool(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout
def shown():
    return set(tool("xdotool", "search", "--onlyvisible", "--classname", "").split())
def menus(windows):
    return {w for w in windows if "Override Redirect State: yes" in tool("xwininfo", "-id", w)}
main = tool("xdotool", "search", "--onlyvisible", "--name", "^Quarrion - site$").split()
times = []
while main and not over():
    before = shown()
    tool("xdotool", "windowfocus", main[0])
    start = time.monotonic()
    tool("xdotool", "key", "alt+h")
    menu = set()
    # A key that came in before the run's end still opens its menu then.
    while not menu and (not over() or time.monotonic() - start < 2):
        menu = menus(shown() - before)
        time.sleep(0.005)
    if not menu:
        break
    if not over():
        times.append(time.monotonic() - start)
    tool("xdotool", "key", "Escape")
    while shown() & menu:
        time.sleep(0.01)
    time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))
if times:
    print("keys %d  median %.3fs  max %.3fs" % (len(times), statistics.median(times), max(times)))
else:
    print("keys 0")
PY
}

# One restart of the project through the window; prints its seconds, then the
# key figures.
window_run() {
  environment
  rm -f "$work/run-over"
  local wrap=()
  if [ "$a11y" = 1 ]; then
    # A session bus of its own, with the accessibility bus on it.
    wrap=(dbus-run-session -- sh -c '/usr/libexec/at-spi-bus-launcher --launch-immediately & bus=$!
      "$@"; status=$?; kill "$bus"; wait "$bus"; exit "$status"' sh)
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  fi
  # shellcheck disable=SC2086
  "${wrap[@]}" ${WINDOW_BENCH_WRAP:-} "$program" /zjx "$work/mirror/site.ZJX" >"$work/quarrion.log" 2>&1 &
  local pid=$!
  wait_shown '^Quarrion - site$' 60
  local start end
  start=$(now)
  xdotool search --onlyvisible --name '^Quarrion - site$' windowfocus --sync key --window 0 F6
  key_probe >"$work/keys" &
  local probe=$!
  wait_shown '^Quarrion$' 3600
  end=$(now)
  touch "$work/run-over"
  wait "$probe" || true
  xdotool search --onlyvisible --name '^Quarrion$' windowfocus --sync key --window 0 Return
  xdotool search --onlyvisible --name '^Quarrion - site$' windowfocus --sync key --window 0 alt+f Up Return
  wait "$pid" || true
  python3 -c "print(f'{$end - $start:.2f}')"
  cat "$work/keys"
}

# One restart of the same project by crawl-bench; prints its seconds.
bench_run() {
  environment
  "$bench" --open "$work/mirror/site.ZJX" --mode restart --connections 8 2>/dev/null | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'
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
      window+=("$(head -1 <<<"$w")")
      echo "run $i: crawl-bench ${b}s  window $(head -1 <<<"$w")s  $(tail -1 <<<"$w")"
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
