#!/usr/bin/env bash
# What make's shell (scripts/give-back-to-owner.sh) costs each recipe of the owner's own make, beside
# plain bash, measured in the same run: RUNS recipes `-c true` in a row under /usr/bin/time, in
# ROUNDS rounds that take the shells in turn (a busy machine then weighs on each alike); per recipe,
# the median over the rounds of wall and CPU (user + system) milliseconds.
# usage: bench/make_shell.sh [TREE...]   (default: this clone; give one that `make test` has built,
#   and one without build/ and node_modules beside it: the cost of a look at the tree shows as the
#   difference)
#   COMPARE="label=/path/to/give-back-to-owner.sh ..."  other versions of the shell beside it
#   RUNS=100 ROUNDS=5
# As root, the shells run as uid 65534 (RUN_AS), another account than the clone's root: the owner's
# own make, which gives nothing back and looks for nothing of root's while its recipes pass.
set -euo pipefail
here=$(cd "${BASH_SOURCE[0]%/*}/.." && pwd)
[ $# -gt 0 ] || set -- "$here"
runs=${RUNS:-100}
rounds=${ROUNDS:-5}
as=()
[ "$EUID" -ne 0 ] || as=(setpriv "--reuid=${RUN_AS:-65534}" "--regid=${RUN_AS:-65534}" --clear-groups)
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each shell as "label command…": plain bash, this clone's shell, and those COMPARE names (each copied
# with this clone's walk beside it, as a clone holds them).
labels=('plain bash' 'this shell')
commands=('bash' "bash $here/scripts/give-back-to-owner.sh")
for pair in ${COMPARE:-}; do
  mkdir -p "$work/shell-${#labels[@]}/lib"
  cp "${pair#*=}" "$work/shell-${#labels[@]}/give-back-to-owner.sh"
  cp "$here/scripts/lib/give_back_walk.pl" "$work/shell-${#labels[@]}/lib/"
  commands+=("bash $work/shell-${#labels[@]}/give-back-to-owner.sh")
  labels+=("${pair%%=*}")
done

for tree in "$@"; do
  tree=$(cd "$tree" && pwd)
  rm -f "$work"/figures-*
  for ((round = 0; round < rounds; round++)); do
    for i in "${!labels[@]}"; do
      (cd "$tree" && /usr/bin/time -f '%e %U %S' -o "$work/time" "${as[@]}" \
        bash -c 'for ((n = 0; n < $1; n++)); do $2 -c true || exit; done' _ "$runs" "${commands[$i]}")
      read -r wall user system <"$work/time"
      echo "$wall $user $system" | awk -v n="$runs" '{ printf "%.2f %.2f\n", $1 * 1000 / n, ($2 + $3) * 1000 / n }' >>"$work/figures-$i"
    done
  done
  echo "make's shell per recipe (-c true), in $tree ($(find "$tree" | wc -l) entries), $runs runs x $rounds rounds, median of the rounds:"
  printf '%-24s %10s %10s\n' shell 'wall ms' 'cpu ms'
  for i in "${!labels[@]}"; do
    printf '%-24s %10s %10s\n' "${labels[$i]}" "$(cut -d' ' -f1 "$work/figures-$i" | median)" "$(cut -d' ' -f2 "$work/figures-$i" | median)"
  done
done
