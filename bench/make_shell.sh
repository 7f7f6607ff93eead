#!/usr/bin/env bash
# What make's shell (scripts/make-shell.sh) costs make's recipes, beside plain bash and beside the
# floor of any shell that answers a stop while the recipe runs (bash that runs the recipe in a
# process of its own and waits for it), measured in the same run: a make of RECIPES recipes `true`,
# with each shell as make's SHELL, under /usr/bin/time,
# in ROUNDS rounds that take the shells in turn (a busy machine then weighs on each alike); the
# median over the rounds of the make's wall and CPU (user + system) milliseconds. As root, for root
# and for another account, uid 65534 (RUN_AS), each in a folder of its own.
# usage: bench/make_shell.sh   RECIPES=40 ROUNDS=9
set -euo pipefail
here=$(cd "${BASH_SOURCE[0]%/*}/.." && pwd)
recipes=${RECIPES:-40}
rounds=${ROUNDS:-9}
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

accounts=("$(id -u)")
[ "$EUID" -ne 0 ] || accounts+=("${RUN_AS:-65534}")
labels=('plain bash' 'the floor' "make's shell")
flags=('-c' 'floor.sh -c' 'scripts/make-shell.sh -c')
for account in "${accounts[@]}"; do
  folder=$work/$account
  mkdir -p "$folder/scripts"
  cp "$here/scripts/make-shell.sh" "$folder/scripts/"
  echo '(eval "$2") & wait' >"$folder/floor.sh"
  {
    echo 'SHELL := /bin/bash'
    echo "all: $(seq -f 'r%g' -s ' ' "$recipes")"
    echo 'r%:'
    printf '\ttrue\n'
  } >"$folder/Makefile"
  chown -R "$account" "$folder"
  as=()
  [ "$account" = "$EUID" ] || as=(setpriv "--reuid=$account" "--regid=$account" --clear-groups)
  for ((round = 0; round < rounds; round++)); do
    for i in "${!labels[@]}"; do
      "${as[@]}" /usr/bin/time -f "%e %U %S" -o "$folder/time" make -s -C "$folder" ".SHELLFLAGS=${flags[$i]}"
      awk '{ printf "%.1f %.1f\n", $1 * 1000, ($2 + $3) * 1000 }' "$folder/time" >>"$work/figures-$account-$i"
    done
  done
  echo "a make of $recipes recipes \`true\` as uid $account, $rounds rounds, median of the rounds:"
  printf '%-16s %10s %10s\n' shell 'wall ms' 'cpu ms'
  for i in "${!labels[@]}"; do
    printf '%-16s %10s %10s\n' "${labels[$i]}" "$(cut -d' ' -f1 "$work/figures-$account-$i" | median)" "$(cut -d' ' -f2 "$work/figures-$account-$i" | median)"
  done
done
