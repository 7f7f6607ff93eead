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
clone=$(pwd -P)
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
mkdir -p "$home/.cache/nuvari/root-copies"
copies=$(cd "$home/.cache/nuvari/root-copies" && pwd -P)
chmod 0700 "$copies"
# Each copy beside a record of its clone's path; a copy whose clone is gone goes too.
copy=$copies/$(basename "$clone")-$(printf %s "$clone" | sha256sum | cut -c1-16)
for record in "$copies"/*.clone; do
  if [ -f "$record" ] && ! [ -d "$(cat "$record")" ]; then
    rm -rf "${record%.clone}" "$record"
  fi
done
# A temporary folder that the caller's environment names is root's only where it is root's own and
# outside the clone: the owner's (`sudo -E`) or the clone's own is none of root's business.
if [ -n "${TMPDIR:-}" ] && ! { [ -d "$TMPDIR" ] && [ -O "$TMPDIR" ] && [[ "$(cd "$TMPDIR" && pwd -P)/" != "$clone"/* ]]; }; then
  unset TMPDIR
fi

goals=()
for goal; do
  if [ "$goal" = clean ]; then
    rm -rf "$copy" "$copy.clone"
    say "removed root's copy of this clone, $copy"
  else
    goals+=("$goal")
  fi
done
[ $# -eq 0 ] || [ ${#goals[@]} -gt 0 ] || exit 0

# git, reading the clone's work tree only: its configuration's programs off, no optional lock, the
# repository trusted as the owner's. Once the copy has the repository, git reads that, and writes
# what it writes when it reads (the times of a split index's shared file) there, not in the clone.
git_of() {
  GIT_OPTIONAL_LOCKS=0 git -c safe.directory='*' -c core.fsmonitor=false -c core.untrackedCache=false "$@"
}
if ! git_folder=$(git_of -C "$clone" rev-parse --absolute-git-dir) ||
  ! common=$(git_of -C "$clone" rev-parse --path-format=absolute --git-common-dir); then
  say "root's make copies the clone by what git tracks, and $clone is no git work tree. Nothing was run."
  exit 1
fi
mkdir -p "$copy"
printf '%s\n' "$clone" >"$copy.clone"
# rsync whose source may change meanwhile: a file that went before rsync read it is no failure.
copy_in() { rsync "$@" || [ $? -eq 24 ]; }
# The repository, a linked worktree's as its main one's with the worktree's own HEAD and index; not
# the locks of a git at work in the clone meanwhile; a folder that a link outside names (objects kept
# elsewhere) as that folder, so that the copy's git writes nothing there.
copy_in -rlpt --copy-unsafe-links --delete --force --exclude=/worktrees/ --exclude='*.lock' "$common/" "$copy/.git/"
if [ "$git_folder" != "$common" ]; then
  copy_in -lpt --copy-unsafe-links --from0 --files-from=<(printf '%s\0' HEAD index) "$git_folder/" "$copy/.git/"
fi
# ignored FOLDER: what git ignores in the work tree FOLDER, each as an rsync pattern anchored at the
# top, a folder once.
ignored() {
  local path
  while IFS= read -r -d '' path; do
    if [[ $path == *[][*?]* ]]; then
      path=${path//\\/\\\\} path=${path//\*/\\*} path=${path//\?/\\?} path=${path//\[/\\[}
    fi
    printf '/%s\0' "$path"
  done < <(git_of --git-dir="$copy/.git" --work-tree="$1" ls-files -z --others --ignored --exclude-standard --directory)
}
# Every file of the clone but what git ignores there or in the copy, which stays the copy's own (its
# builds and caches); what the clone no longer has goes, links copied as links.
copy_in -rlpt --delete --force --from0 --exclude=/.git --exclude-from=<(ignored "$clone"; ignored "$copy") "$clone/" "$copy/"

say "root's make works in its own copy of this clone: $copy"
# The copy's recipes are nested in this one's, whose make's shell passes a stop on to them; its
# caches are root's, in root's home, not in the home that `sudo -E` keeps.
mark=${NUVARI_MAKE_SHELL:-}
[ -z "$mark" ] || mark=${mark%"${mark#*:*:}"}$copy
status=0
HOME=$home NUVARI_MAKE_SHELL=$mark env -u XDG_CACHE_HOME "$make" --no-print-directory -C "$copy" "${goals[@]}" || status=$?
left=()
for made in build/suite-logs build/package build/demo; do
  [ ! -e "$copy/$made" ] || left+=("$copy/$made")
done
say "root's make ran in its own copy of this clone, $copy${left[*]:+, and left there ${left[*]}}: \`sudo make clean\` removes it"
exit "$status"
