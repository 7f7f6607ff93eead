#!/usr/bin/env bash
# Whole-process figures of the agent, each beside its comparison measured in the same run:
#   - CPU time and peak memory of `--copilot-otlp-headers` against a bare C program that returns
#     0 (medians of RUNS runs, from wait4), and the time from exec of `--mcp-proxy` until its
#     runtime child starts (a stand-in child that stamps the clock; the bare program's exec-to-exit
#     beside it);
#   - idle proportional memory of the agent and WebKit's web and network processes (the runtime
#     child listed apart) with the panel hidden, IDLE_SECONDS after start, under Xvfb, from
#     /proc/PID/smaps_rollup, with its anonymous part, for each build named in COMPARE
#     (before/after);
#   - the headless agent's resident memory at the same time;
#   - process start to the panel window mapped (xwininfo) and to the page's first height report
#     (the agent's resize of the panel, stamped by the preloaded resize_stamp.c), under Xvfb.
# usage: bench/whole_process.sh [BIN_DIR]   (default build/release/bin)
#   COMPARE="label=/other/bin ..."  extra builds measured beside BIN_DIR in the same run
#   RUNS=20 IDLE_SECONDS=60 ROUNDS=2
# The GTK figures need a display, and a session bus that starts nothing on demand (no desktop
# service of the machine's runs beside the agents measured), in a runtime folder of its own
# (docs/benchmarks.md):
#   runtime=$(mktemp -d)
#   XDG_RUNTIME_DIR=$runtime xvfb-run -a dbus-run-session --config-file=tests/tools/private-bus.conf -- \
#     bench/whole_process.sh build/release/bin
#   rm -rf "$runtime"
set -euo pipefail
bin=${1:-build/release/bin}
runs=${RUNS:-20}
idle=${IDLE_SECONDS:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A sandbox of HOME and XDG folders; prints its root.
sandbox() {
  local root; root=$(mktemp -d "$work/sandbox.XXXX")
  mkdir -p "$root"/{home,data,config,cache,run}
  chmod 700 "$root/run"
  echo "$root"
}
sandbox_env() {
  local root=$1
  echo HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" NUVARI_CREDENTIAL_STORE=file
}

# CPU milliseconds (user + system) and peak resident KiB of RUNS runs: "cpu_ms rss_kib" medians.
process_cost() {
  local root; root=$(sandbox)
  mkdir -p "$root/data/com.nuvari.desktop.v2"
  printf '{"token":"bench-token","expiresAt":"2200-01-01T00:00:00.000+00:00"}' \
    > "$root/data/com.nuvari.desktop.v2/copilot-otlp-token.json"
  local out="$work/cost.txt"
  env -i PATH=/usr/bin:/bin $(sandbox_env "$root") "$work/process_cost" "$runs" "$@" > "$out"
  local cpu rss
  cpu=$(awk '{ printf "%.2f\n", $1 / 1000 }' "$out" | median)
  rss=$(awk '{ print $2 }' "$out" | median)
  echo "$cpu $rss"
}

cc -O2 -x c -o "$work/bare" - <<<'int main(void) { return 0; }'
cc -O2 -o "$work/process_cost" "$(dirname "$0")/process_cost.c"
# The executable in a folder of its own whose nuvari-node stamps the clock when started.
proxy_bin() {
  local dir=$1 target=$work/proxy-${2}
  mkdir -p "$target/bin/sidecar"
  cp "$dir/nuvari_desktop_v2" "$target/bin/"
  [ -d "$dir/../lib" ] && ln -sfn "$(cd "$dir/../lib" && pwd)" "$target/lib"
  cc -O2 -o "$target/bin/nuvari-node" "$(dirname "$0")/stamp_child.c"
  : > "$target/bin/sidecar/index.mjs"
  echo "$target/bin"
}
# Median milliseconds from the fork of "$@" until the stamp file $1 was written.
spawn_ms() {
  local root stamp=$1; shift; root=$(sandbox)
  env -i PATH=/usr/bin:/bin $(sandbox_env "$root") "$work/process_cost" "$runs" --stamp "$stamp" "$@" \
    | awk '$3 >= 0 { printf "%.2f\n", $3 / 1000 }' | median
}

echo "== light modes: median of $runs runs (CPU ms, peak RSS KiB)"
read -r bare_cpu bare_rss < <(process_cost "$work/bare")
printf '%-44s %8s ms %8s KiB\n' "bare C program" "$bare_cpu" "$bare_rss"
for entry in "this=$bin" ${COMPARE:-}; do
  read -r cpu rss < <(process_cost "${entry#*=}/nuvari_desktop_v2" --copilot-otlp-headers)
  printf '%-44s %8s ms %8s KiB  (%.1fx CPU, %.1fx memory)\n' "--copilot-otlp-headers (${entry%%=*})" "$cpu" "$rss" \
    "$(echo "$cpu / $bare_cpu" | bc -l)" "$(echo "$rss / $bare_rss" | bc -l)"
done
for entry in "this=$bin" ${COMPARE:-}; do
  proxy=$(proxy_bin "${entry#*=}" "${entry%%=*}")
  printf '%-44s %8s ms  (the stand-in child started directly: %s ms)\n' \
    "--mcp-proxy exec to child spawn (${entry%%=*})" \
    "$(spawn_ms "$proxy/spawned" "$proxy/nuvari_desktop_v2" --mcp-proxy)" \
    "$(spawn_ms "$proxy/spawned" "$proxy/nuvari-node")"
done

# The agent's pid and all its descendants.
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree_pids "$child"; done
}
# "pss_kib anon_kib processes name=pss/anon,..." of the tree under $1: the agent and WebKit's
# processes in the sums, the MCP runtime child (nuvari-node) only in the list.
tree_pss() {
  local total=0 anon_total=0 count=0 pid name pss anon detail=""
  for pid in $(tree_pids "$1"); do
    name=$(tr -d ' ' < /proc/"$pid"/comm 2>/dev/null)
    pss=$(awk '/^Pss:/ { print $2 }' /proc/"$pid"/smaps_rollup 2>/dev/null)
    anon=$(awk '/^Pss_Anon:/ { print $2 }' /proc/"$pid"/smaps_rollup 2>/dev/null)
    detail="$detail$name=${pss:-0}/${anon:-0},"
    [ "$name" = nuvari-node ] && continue
    total=$((total + ${pss:-0})); anon_total=$((anon_total + ${anon:-0})); count=$((count + 1))
  done
  echo "$total $anon_total $count ${detail%,}"
}

# Starts the agent of BIN_DIR $2 with backend $1 and a hidden panel; after IDLE_SECONDS prints
# "tree_pss_kib processes agent_rss_kib".
idle_memory() {
  local backend=$1 dir=$2 root pid
  root=$(sandbox)
  env $(sandbox_env "$root") NUVARI_UI_BACKEND="$backend" "$dir/nuvari_desktop_v2" --hidden-startup \
    > "$root/out" 2> "$root/err" < /dev/null &
  pid=$!
  sleep "$idle"
  local tree rss
  tree=$(tree_pss "$pid")
  rss=$(awk '/^Rss:/ { print $2 }' /proc/"$pid"/smaps_rollup)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$rss $tree"
}

# "mapped_ms height_ms": milliseconds from the start of BIN_DIR $1's agent (first start: the panel
# opens) until its panel window is mapped, and until the page's first height report resized it
# (the preloaded resize_stamp.so stamps that call); -1 for what did not happen within 30 s.
start_to_panel() {
  local dir=$1 root pid start mapped=-1 height=-1 deadline
  root=$(sandbox)
  start=$(date +%s%N)
  deadline=$((start + 30000000000))
  env $(sandbox_env "$root") NUVARI_UI_BACKEND=gtk LD_PRELOAD="$work/resize_stamp.so" \
    NUVARI_BENCH_RESIZE_STAMP="$root/resized" "$dir/nuvari_desktop_v2" > "$root/out" 2> "$root/err" < /dev/null &
  pid=$!
  until xwininfo -root -tree 2>/dev/null | grep -q '"Nuvari".*[0-9]x[0-9]'; do
    kill -0 "$pid" 2>/dev/null && [ "$(date +%s%N)" -lt "$deadline" ] || break
  done
  kill -0 "$pid" 2>/dev/null && mapped=$((($(date +%s%N) - start) / 1000000))
  until [ -s "$root/resized" ]; do
    kill -0 "$pid" 2>/dev/null && [ "$(date +%s%N)" -lt "$deadline" ] || break
    # The stamp appears without notice; look again shortly.
    sleep 0.01
  done
  [ -s "$root/resized" ] && height=$((($(cat "$root/resized") - start) / 1000000))
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  echo "$mapped $height"
}

if [ -z "${DISPLAY:-}" ]; then
  echo "(no display: for the GTK figures run it under xvfb-run on a bus that starts nothing, as the head of $0 shows)"
  exit 0
fi
echo "== idle agent, panel hidden, ${idle} s after start: PSS of the agent and WebKit's processes, KiB"
echo "   (its anonymous part; then each process's PSS/anonymous PSS, the MCP runtime child listed apart)"
# PSS of file pages depends on what else maps the same libraries at that moment: the builds take
# turns, ROUNDS times.
for _ in $(seq "${ROUNDS:-2}"); do
  for entry in "this=$bin" ${COMPARE:-}; do
    read -r _ pss anon count detail < <(idle_memory gtk "${entry#*=}")
    printf '%-44s %8s KiB (anonymous %s) in %s processes (%s)\n' "GTK (${entry%%=*})" "$pss" "$anon" "$count" "$detail"
  done
done
for entry in "this=$bin" ${COMPARE:-}; do
  read -r rss _ < <(idle_memory headless "${entry#*=}")
  printf '%-44s %8s KiB resident\n' "headless agent (${entry%%=*})" "$rss"
done
echo "== process start to panel mapped and to the page's first height report, median of 5 (ms)"
cc -O2 -shared -fPIC -o "$work/resize_stamp.so" "$(dirname "$0")/resize_stamp.c" -ldl
for entry in "this=$bin" ${COMPARE:-}; do
  for _ in 1 2 3 4 5; do start_to_panel "${entry#*=}"; done > "$work/panel.txt"
  printf '%-44s %8s ms mapped, %8s ms height report\n' "GTK (${entry%%=*})" \
    "$(awk '{ print $1 }' "$work/panel.txt" | median)" "$(awk '{ print $2 }' "$work/panel.txt" | median)"
done
