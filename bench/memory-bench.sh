#!/usr/bin/env bash
# Peak memory of crawl-bench against hostile sites, one case at a time: the
# pages are generated into a scratch folder and served on 127.0.0.1 by a small
# scripted server (static files, plus a chain of pages made on request), and
# each mirror runs under /usr/bin/time -v. Prints one line per case: its peak
# resident set and the run's counters.
#
#   bench/memory-bench.sh [--bench PATH] [--scale F] [CASE...]
#
# PATH defaults to build/rel/bench/crawl-bench (a Release build). F shrinks or
# grows every generated size (1 = the sizes below). Cases:
#   baseline     a page with one link: what the program costs on its own
#   big-tag      one start tag of 100 MB (<div k=v k=v ...>)
#   big-text     200 MB of plain text between two tags
#   big-style    a 100 MB <style> block
#   big-value    a 100 MB link value
#   deep-files   one page linking 1,999 files, each one folder deeper (a/, a/a/, ...)
#   deep-chain   a chain of pages 2,100 folders deep, each linking the next
#   many-links   one page with 500,000 unique links (to another site: made
#                into items, never downloaded)
set -euo pipefail
cd "$(dirname "$0")/.."

bench=build/rel/bench/crawl-bench
scale=1
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bench) bench=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(baseline big-tag big-text big-style big-value deep-files deep-chain many-links)
[ -x "$bench" ] || { echo "memory-bench: no crawl-bench at $bench (cmake -DCMAKE_BUILD_TYPE=Release; build crawl-bench)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "memory-bench: /usr/bin/time is missing (package time)" >&2; exit 1; }

work=$(mktemp -d /tmp/memory-bench-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The site: every case in a folder of its own.
/usr/bin/python3 - "$work/site" "$scale" <<'EOF'
import os, sys
site, scale = sys.argv[1], float(sys.argv[2])
MB = 1024 * 1024

def write(path, parts):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for p in parts:
            f.write(p)

def repeated(unit, total, chunk=MB):
    unit = unit.encode()
    block = unit * max(1, chunk // len(unit))
    left = total
    while left > 0:
        piece = block[:left] if left < len(block) else block
        yield piece
        left -= len(piece)

head = b"<html><head><title>case</title></head><body>\n"
tail = b"\n<a href=\"end.html\">end</a></body></html>\n"
write(f"{site}/baseline/index.html", [head, b"<a href=\"one.html\">one</a>", tail])
write(f"{site}/baseline/one.html", [b"<p>one</p>"])
for case in ("big-tag", "big-text", "big-style", "big-value"):
    write(f"{site}/{case}/end.html", [b"<p>end</p>"])
write(f"{site}/big-tag/index.html",
      [head, b"<div"] + list(repeated(" k=v", int(100 * MB * scale))) + [b">x</div>", tail])
write(f"{site}/big-text/index.html",
      [head, b"<p>"] + list(repeated("plain text between two tags ", int(200 * MB * scale))) + [b"</p>", tail])
write(f"{site}/big-style/index.html",
      [head, b"<style>\n"] + list(repeated("p.c { margin: 0; padding: 0 }\n", int(100 * MB * scale)))
      + [b"</style>", tail])
write(f"{site}/big-value/index.html",
      [head, b"<a href=\"v/"] + list(repeated("v", int(100 * MB * scale))) + [b".html\">v</a>", tail])

depth = max(2, int(1999 * scale))
links = (f"<a href=\"{'a/' * d}f{d}.txt\">{d}</a>\n" for d in range(1, depth + 1))
write(f"{site}/deep-files/index.html", [head] + [l.encode() for l in links] + [tail])

count = max(1, int(500000 * scale))
links = (f"<a href=\"http://127.0.0.2:9/other/{i:07d}.html\">link {i}</a>\n" for i in range(count))
write(f"{site}/many-links/index.html", [head] + [l.encode() for l in links] + [tail])
EOF

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chain_depth=$(/usr/bin/python3 -c "print(max(2, int(2100 * $scale)))")
/usr/bin/python3 - "$work/site" "$port" "$chain_depth" >"$work/server.log" 2>&1 <<'EOF' &
import functools, http.server, sys
site, port, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        # /deep-chain/a/a/.../index.html: each page links one folder deeper.
        if self.path.startswith("/deep-chain/"):
            rest = self.path[len("/deep-chain/"):]
            level = rest.count("a/")
            if level > depth or not rest.endswith("index.html"):
                self.send_error(404)
                return
            body = (f"<html><body><p>level {level}</p>"
                    + (f"<a href=\"a/index.html\">deeper</a>" if level < depth else "")
                    + "</body></html>").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=site))
server.serve_forever()
EOF
server_pid=$!
for _ in $(seq 100); do
  if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; then break; fi
  sleep 0.1
done

printf "%-11s %12s  %s\n" case peak_rss_mb counters
for c in "${cases[@]}"; do
  levels=1
  [ "$c" = deep-chain ] && levels=-1
  out="$work/out-$c"
  if ! /usr/bin/time -v "$bench" --url "http://127.0.0.1:$port/$c/index.html" --out "$out" --connections 4 \
      --levels "$levels" >"$work/$c.out" 2>"$work/$c.err"; then
    echo "memory-bench: $c: crawl-bench failed" >&2
    tail -5 "$work/$c.err" >&2
  fi
  peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$c.err")
  printf "%-11s %12.1f  %s\n" "$c" "$(awk -v k="${peak_kb:-0}" 'BEGIN { print k / 1024 }')" "$(tail -1 "$work/$c.out")"
  rm -rf "$out"
done
