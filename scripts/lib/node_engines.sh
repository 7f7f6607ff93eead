#!/usr/bin/env bash
# bash scripts/lib/node_engines.sh describe NEED
# bash scripts/lib/node_engines.sh allows NEED VERSION
#
# The Node.js releases a part of the build runs on, as the engines fields of its package.json files
# say. NEED is `runtime` (the MCP runtime: sidecar/package.json) or `tools` (the build's and the
# tests' tools and the test organisation, which all run on one Node.js: page/package.json and
# testbed/package.json, whose ranges must each allow it).
# - describe prints those releases in words: "22.13.0 or a later 22.x, or 24.11.0 or later";
# - allows exits 0 when the release VERSION (X.Y.Z, as `node -p process.versions.node` prints it)
#   is one of them, 1 when it is not.
# A range is read as npm reads it, in the forms the build writes: alternatives joined by `||`, each
# `>=X.Y.Z` or `^X.Y.Z` (a missing minor or patch is 0). Any other form, a file without a range, or
# ranges that no release satisfies together end the run with status 2 and a message naming the file.
#
# The shell (tools_node_ensure, scripts/lib/node_binaries.sh) and CMake (cmake/node.cmake) both ask
# this script, so that `make deps` and the configure never disagree. It needs bash alone, no program
# on the PATH: the machine's Node.js may be missing or too old, and CMake's lookup tests run it with
# a PATH of stand-ins.
set -u

# The tree's root, from this script's own path (bash's own words, no `cd` and `pwd` in a subshell:
# CMake runs this once for each Node.js it looks at).
root=${BASH_SOURCE[0]%/*}
[ "$root" = "${BASH_SOURCE[0]}" ] && root=.
root+=/../..
# Versions as numbers, a million per part; a range with no upper end ends at `unbounded`.
part=1000000
unbounded=$((part * part * part))

# packages_of NEED: sets `packages` to the package.json files whose ranges NEED must satisfy.
packages_of() {
  case $1 in
    runtime) packages=(sidecar/package.json) ;;
    tools) packages=(page/package.json testbed/package.json) ;;
    *)
      echo "node_engines.sh: no such need: $1 (runtime or tools)" >&2
      exit 2
      ;;
  esac
}

# version_number MAJOR MINOR PATCH: sets `number` to the version as one comparable number (missing
# parts: 0).
version_number() {
  number=$((10#$1 * part * part + 10#${2:-0} * part + 10#${3:-0}))
}

# version_text NUMBER: sets `text` to the version X.Y.Z.
version_text() {
  text=$(($1 / part / part)).$(($1 / part % part)).$(($1 % part))
}

# engines_node FILE: sets `range` to FILE's engines.node.
engines_node() {
  local text pattern='"engines"[[:space:]]*:[[:space:]]*\{[^}]*"node"[[:space:]]*:[[:space:]]*"([^"]*)"'
  if [ ! -f "$root/$1" ] || ! text=$(<"$root/$1"); then
    echo "$1 cannot be read for its engines.node" >&2
    exit 2
  fi
  if ! [[ $text =~ $pattern ]]; then
    echo "$1 names no Node.js range (engines.node)" >&2
    exit 2
  fi
  range=${BASH_REMATCH[1]}
}

# normalise: sorts the intervals [lows[i], highs[i]) and joins those that overlap or touch.
normalise() {
  local i j low high
  for ((i = 1; i < ${#lows[@]}; i++)); do
    low=${lows[i]} high=${highs[i]}
    for ((j = i - 1; j >= 0 && lows[j] > low; j--)); do
      lows[j + 1]=${lows[j]} highs[j + 1]=${highs[j]}
    done
    lows[j + 1]=$low highs[j + 1]=$high
  done
  local -a joined_lows=() joined_highs=()
  for ((i = 0; i < ${#lows[@]}; i++)); do
    j=$((${#joined_lows[@]} - 1))
    if ((j >= 0 && lows[i] <= joined_highs[j])); then
      ((highs[i] > joined_highs[j])) && joined_highs[j]=${highs[i]}
    else
      joined_lows+=("${lows[i]}") joined_highs+=("${highs[i]}")
    fi
  done
  lows=("${joined_lows[@]}") highs=("${joined_highs[@]}")
}

# read_range FILE: sets lows and highs to the intervals of FILE's engines.node, normalised.
read_range() {
  engines_node "$1"
  local number='([0-9]{1,6})' alternative rest=$range
  local pattern="^[[:space:]]*(>=|\\^)[[:space:]]*$number(\\.$number(\\.$number)?)?[[:space:]]*\$"
  lows=() highs=()
  while :; do
    alternative=${rest%%||*}
    if ! [[ $alternative =~ $pattern ]] || { [ "${BASH_REMATCH[1]}" = ^ ] && ((10#${BASH_REMATCH[2]} == 0)); }; then
      echo "$1: engines.node \"$range\" is not a range the build reads; write alternatives of >=X.Y.Z or ^X.Y.Z (X above 0) joined by ||" >&2
      exit 2
    fi
    version_number "${BASH_REMATCH[2]}" "${BASH_REMATCH[4]}" "${BASH_REMATCH[6]}"
    lows+=("$number")
    if [ "${BASH_REMATCH[1]}" = ">=" ]; then
      highs+=("$unbounded")
    else
      version_number $((10#${BASH_REMATCH[2]} + 1))
      highs+=("$number")
    fi
    [ "$alternative" = "$rest" ] && break
    rest=${rest#*||}
  done
  normalise
}

# need_intervals NEED: sets lows and highs to the releases every range of NEED allows.
need_intervals() {
  local packages file i j low high
  packages_of "$1"
  local -a need_lows=(0) need_highs=("$unbounded") both_lows both_highs
  local ranges=
  for file in "${packages[@]}"; do
    read_range "$file"
    ranges+="${ranges:+ and }$file (\"$range\")"
    both_lows=() both_highs=()
    for ((i = 0; i < ${#need_lows[@]}; i++)); do
      for ((j = 0; j < ${#lows[@]}; j++)); do
        low=$((need_lows[i] > lows[j] ? need_lows[i] : lows[j]))
        high=$((need_highs[i] < highs[j] ? need_highs[i] : highs[j]))
        ((low < high)) && both_lows+=("$low") both_highs+=("$high")
      done
    done
    need_lows=("${both_lows[@]}") need_highs=("${both_highs[@]}")
  done
  if ((${#need_lows[@]} == 0)); then
    echo "No Node.js release is allowed by the engines.node ranges of $ranges together" >&2
    exit 2
  fi
  lows=("${need_lows[@]}") highs=("${need_highs[@]}")
  normalise
}

# describe: prints the intervals in words.
describe() {
  local i major text words=
  for ((i = 0; i < ${#lows[@]}; i++)); do
    major=$((lows[i] / part / part))
    version_text "${lows[i]}"
    words+="${words:+, or }$text or "
    if ((highs[i] == unbounded)); then
      words+=later
    elif ((highs[i] == (major + 1) * part * part)); then
      words+="a later $major.x"
    else
      version_text "${highs[i]}"
      words+="later before $text"
    fi
  done
  echo "$words"
}

# allows VERSION: whether VERSION lies in one of the intervals.
allows() {
  [[ $1 =~ ^([0-9]{1,6})\.([0-9]{1,6})\.([0-9]{1,6})$ ]] || return 1
  local number i
  version_number "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}"
  for ((i = 0; i < ${#lows[@]}; i++)); do
    ((lows[i] <= number && number < highs[i])) && return 0
  done
  return 1
}

case "${1:-} $#" in
  "describe 2") need_intervals "$2" && describe ;;
  "allows 3") need_intervals "$2" && allows "$3" ;;
  *)
    echo "usage: node_engines.sh describe NEED | allows NEED VERSION (NEED: runtime or tools)" >&2
    exit 2
    ;;
esac
