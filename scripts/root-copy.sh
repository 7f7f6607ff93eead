#!/usr/bin/env bash
# As `root-copy.sh MAKE GOAL...`, run by the Makefile where make is root in another account's clone:
# MAKE GOAL... in a copy of the clone that is root's own, so that root never creates, changes or
# removes anything in the clone, however its run ends. Root runs the clone's code (the Makefile,
# scripts, npm packages and tests), so, as git does for a repository of another account's, make works
# there only for the clone's owner: where sudo says the owner ran it (SUDO_UID), or the user agrees
# with NUVARI_TRUST_CLONE_OWNER=1 (a make variable, which make passes to every recipe). Otherwise it
# refuses before anything runs, saying whose clone it is and how to go on: a guard against a mistake,
# not against the owner, whose Makefile make has read already.
#
# The copy is root's, in root's cache folder (that of root's home, whatever HOME sudo kept), in a
# folder of mode 0700, one for each clone's path. Each run brings it in step with the clone: the
# repository (its history, which the suites clone), and every file that git tracks or would track,
# links copied as links, never followed, each file's mode and time kept; what the clone no longer
# has goes, but what git ignores (build/, node_modules/, the copy's own builds and caches) stays for
# the next run. The clone is only read, by git and rsync, with git's optional locks off, so that
# nothing is written there. `sudo make clean` removes the copy.
set -euo pipefail
make=$1
shift
clone=$PWD
owner=$(stat -c %u .)
say() { echo "$*" >&2; }

if [ "${SUDO_UID:-}" != "$owner" ] && [ "${NUVARI_TRUST_CLONE_OWNER:-}" != 1 ]; then
  name=$(id -nu "$owner" 2>/dev/null) || name="uid $owner"
  say "This clone is $name's (uid $owner): as root, make would run its code (the Makefile, scripts, npm packages and tests) as root, which it does only for the clone's owner. Nothing was run."
  say "Run make as $name: only make deps' apt step needs root, and it asks sudo for it. Or, if you would trust $name with root, \`sudo make NUVARI_TRUST_CLONE_OWNER=1 …\`: make then runs in a copy of the clone of root's own."
  exit 1
fi

home=$(getent passwd 0 | cut -d: -f6)
home=${home:-/root}
copies=$home/.cache/nuvari/root-copies
mkdir -p "$copies"
chmod 0700 "$copies"
copy=$copies/$(basename "$clone")-$(printf %s "$clone" | sha256sum | cut -c1-16)

goals=()
for goal; do
  if [ "$goal" = clean ]; then
    rm -rf "$copy"
    say "removed root's copy of this clone, $copy"
  else
    goals+=("$goal")
  fi
done
[ $# -eq 0 ] || [ ${#goals[@]} -gt 0 ] || exit 0

# git in the clone reads only: its configuration's programs off, no optional lock (an index that
# git status would refresh), the repository trusted as the owner's.
clone_git() {
  GIT_OPTIONAL_LOCKS=0 git -C "$clone" -c safe.directory="$clone" -c core.fsmonitor=false \
    -c core.untrackedCache=false "$@"
}
if ! git_folder=$(clone_git rev-parse --absolute-git-dir) || ! common=$(clone_git rev-parse --path-format=absolute --git-common-dir); then
  say "root's make copies the clone by what git tracks, and $clone is no git work tree. Nothing was run."
  exit 1
fi
mkdir -p "$copy"
lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT
copy_files=(rsync -lpt --force --no-owner --no-group --from0)
# The repository, a linked worktree's as its main one's with the worktree's own HEAD and index;
# not the locks of a git at work in the clone meanwhile.
rsync -rlpt --delete --force --exclude=/worktrees/ --exclude='*.lock' "$common/" "$copy/.git/"
if [ "$git_folder" != "$common" ]; then
  "${copy_files[@]}" --files-from=<(printf '%s\0' HEAD index) "$git_folder/" "$copy/.git/"
fi
# The files, and then what of the copy's git would track that the clone no longer has.
clone_git ls-files -z --cached --others --exclude-standard >"$lists/clone"
"${copy_files[@]}" --delete-missing-args --files-from="$lists/clone" "$clone/" "$copy/"
GIT_OPTIONAL_LOCKS=0 git -C "$copy" ls-files -z --others --exclude-standard >"$lists/copy"
LC_ALL=C comm -z -23 <(LC_ALL=C sort -z "$lists/copy") <(LC_ALL=C sort -z "$lists/clone") | (cd "$copy" && xargs -0 -r rm -f --)

say "root's make works in its own copy of this clone: $copy"
status=0
(
  # The copy's recipes are nested in this one's, whose make's shell passes a stop on to them; its
  # caches are root's, in root's home, not in the home that `sudo -E` keeps.
  [ -z "${NUVARI_MAKE_SHELL:-}" ] || NUVARI_MAKE_SHELL=${NUVARI_MAKE_SHELL%"${NUVARI_MAKE_SHELL#*:*:}"}$copy
  export HOME=$home
  unset XDG_CACHE_HOME
  exec "$make" --no-print-directory -C "$copy" "${goals[@]}"
) || status=$?
left=()
for made in build/suite-logs build/package build/demo; do
  [ ! -e "$copy/$made" ] || left+=("$copy/$made")
done
say "root's make ran in its own copy of this clone, $copy${left[*]:+, and left there ${left[*]}}: \`sudo make clean\` removes it"
exit "$status"
