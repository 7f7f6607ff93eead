#!/usr/bin/env bash
# Starts the release agent alone, as an installed one runs, against the organisation its maker's
# addresses lead to (CMake cache variables of build/release, set at configure time).
set -euo pipefail
cd "$(dirname "$0")/.."
cache=build/release/CMakeCache.txt
placeholders=$(grep -E '^NUVARI_(CLOUD_API_BASE|AUTH_BASE|ORGANIZATION_DOMAIN|UPDATE_ENDPOINT):' "$cache" | grep -F 'nuvari.example' | cut -d: -f1 || true)
if [ -n "$placeholders" ]; then
  echo "note: still the .example placeholders: $(echo $placeholders | tr '\n' ' ')" >&2
  echo "      set the maker's addresses: make run-agent CMAKE_ARGS='-DNUVARI_AUTH_BASE=https://... -D...'" >&2
fi
exec ./build/release/bin/nuvari_desktop_v2 "$@"
