#!/usr/bin/env bash
# Makes the update of a per-user copy from a built tree (the release preset's by default):
#
#   scripts/make-update-package.sh --key SECRET_KEY_FILE --base-url https://HOST/PATH
#                                  [--build BUILD_DIR] [--out OUT_DIR] [--notes TEXT]
#
# writes into OUT_DIR (build/update by default) nuvari-desktop-v2-<version>-linux-x86_64.tar.gz (the
# application folder: bin/ and lib/nuvari/), its minisign signature file and the manifest
# latest.json, which names the package at BASE_URL/<package name>; the version is the build's own.
# minisign asks for the key's password, if it has one, on the terminal or reads it from standard
# input (`< password-file`): never from an argument. A refusal exits non-zero and leaves OUT_DIR as
# it was; the paths written are printed last, the manifest's on the last line.
set -euo pipefail
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(basename "$0")

refuse() {
  echo "$program: $*" >&2
  exit 1
}
usage() {
  echo "$program: $*" >&2
  echo "usage: $program --key SECRET_KEY_FILE --base-url https://HOST/PATH [--build BUILD_DIR] [--out OUT_DIR] [--notes TEXT]" >&2
  exit 2
}

key=
base_url=
build=$root/build/release
out=$root/build/update
notes=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage "$1 needs a value"
  case $1 in
    --key) key=$2 ;;
    --base-url) base_url=$2 ;;
    --build) build=$2 ;;
    --out) out=$2 ;;
    --notes) notes=$2 ;;
    *) usage "unknown argument: $1" ;;
  esac
  shift 2
done
[ -n "$key" ] || usage "--key is missing"
[ -n "$base_url" ] || usage "--base-url is missing"

# Everything that can be checked before a file is written. The package's name is appended to the
# base URL, so a query or fragment there would end up in the wrong place.
url_pattern='^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%!$&'\''()*+,;=:@/-]*)?$'
[[ $base_url =~ $url_pattern ]] ||
  refuse "the base URL must be https://HOST[/PATH] without query or fragment: '$base_url'"
while [[ $base_url == */ ]]; do base_url=${base_url%/}; done
[ -f "$key" ] && [ -r "$key" ] || refuse "the secret key file '$key' does not exist or cannot be read"
for tool in cmake minisign node tar gzip; do
  command -v "$tool" >/dev/null || refuse "$tool is missing (make deps installs it)"
done
cache=$build/CMakeCache.txt
[ -f "$cache" ] && [ -f "$build/cmake_install.cmake" ] ||
  refuse "'$build' is not a configured build (cmake --preset release && cmake --build --preset release)"
# The agent compares versions as semantic versions and reports its own from the same project
# version, so the package must carry exactly that one.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
number='(0|[1-9][0-9]*)'
identifier='(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)'
semver="^$number\.$number\.$number(-$identifier(\.$identifier)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?\$"
[[ $version =~ $semver ]] ||
  refuse "the build's version '$version' is not a semantic version (MAJOR.MINOR.PATCH)"
if grep -q '^NUVARI_TEST_HOOKS:BOOL=ON$' "$cache"; then
  echo "note: '$build' is built with test hooks: never publish its package" >&2
fi
if grep -q '^NUVARI_UPDATER_PUBLIC_KEY:STRING=$' "$cache"; then
  echo "note: '$build' has no NUVARI_UPDATER_PUBLIC_KEY: the copy this package installs will not update itself" >&2
fi

# The work happens in a hidden folder inside OUT_DIR (so that the results are renamed into place)
# that goes on every exit; OUT_DIR itself goes too on a failure if this run made it.
made_out=
[ -d "$out" ] || made_out=yes
mkdir -p "$out"
work=$(mktemp -d "$out/.update-package-XXXXXX")
published=
cleanup() {
  rm -rf "$work"
  if [ -n "$made_out" ] && [ -z "$published" ]; then rmdir "$out" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The Debian package's install rules lay out /opt/nuvari; the per-user copy is its bin/ and lib/
# (the root helper in libexec/ runs only from the system package).
stage=$work/stage
if ! DESTDIR=$stage cmake --install "$build" --prefix /opt/nuvari --strip >"$work/install.log" 2>&1; then
  tail -n 5 "$work/install.log" >&2
  refuse "installing '$build' failed: is it built? (cmake --build --preset release)"
fi
installed=$stage/opt/nuvari
needed=(bin/nuvari_desktop_v2 bin/sidecar/index.mjs lib/nuvari/libnuvari_modes.so
  lib/nuvari/libnuvari_tray.so lib/nuvari/libnuvari_tray_headless.so lib/nuvari/libnuvari_secret_service.so)
missing=()
for file in "${needed[@]}"; do
  [ -f "$installed/$file" ] || missing+=("$file")
done
[ ${#missing[@]} -eq 0 ] ||
  refuse "the build '$build' lacks what the package needs: ${missing[*]} (cmake --build --preset release)"
app=$work/app
mkdir "$app"
mv "$installed/bin" "$installed/lib" "$app/"
rm -f "$app/bin/nuvari-node"
install -m 0755 "$root/packaging/nuvari-node" "$app/bin/nuvari-node"

name=nuvari-desktop-v2-$version-linux-x86_64.tar.gz
tar --create --directory "$app" --sort=name --owner=0 --group=0 --numeric-owner \
  --mode=u+rwX,go+rX,go-w . | gzip -9n >"$work/$name"
minisign -S -s "$key" -m "$work/$name" -x "$work/$name.minisig" \
  -t "nuvari-desktop-v2 $version linux-x86_64" >&2 ||
  refuse "minisign could not sign with '$key' (not a minisign secret key, or a wrong password)"

# Node writes the JSON, so that the notes need no escaping by hand.
node -e '
const [version, url, signature, pubDate, notes] = process.argv.slice(1);
const manifest = { version, ...(notes ? { notes } : {}), pub_date: pubDate,
                   platforms: { "linux-x86_64": { url, signature } } };
process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");
' "$version" "$base_url/$name" "$(base64 -w0 "$work/$name.minisig")" \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$notes" >"$work/latest.json"

# The manifest last: it never names a package that is not there yet.
mv -f "$work/$name" "$work/$name.minisig" "$out/"
mv -f "$work/latest.json" "$out/latest.json"
published=yes
printf '%s\n' "$out/$name" "$out/$name.minisig" "$out/latest.json"
